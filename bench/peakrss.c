/*
 * peakrss PROGRAM [ARG...]: run PROGRAM and print its peak resident set in
 * KiB on standard error.  Built static and small, so that the size it has
 * before the exec does not count as the program's; the program runs without
 * address randomisation, which otherwise moves its peak by a few pages.
 */
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdio.h>
#include <unistd.h>

int
main(int argc, char *argv[])
{
	struct rusage ru;
	pid_t pid;
	int status;

	if (argc < 2)
		return 2;
	if ((pid = fork()) == -1)
		return 2;
	if (pid == 0) {
		personality(ADDR_NO_RANDOMIZE);
		execv(argv[1], argv + 1);
		_exit(127);
	}
	if (wait4(pid, &status, 0, &ru) == -1)
		return 2;
	fprintf(stderr, "%ld\n", ru.ru_maxrss);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
