/* The report's library calls and nothing else: 5 random, 2 puts, 6 printf. */
#include <stdio.h>
#include <stdlib.h>

static const char *const names[5] = {
	"NGS 2366", "Andromeda", "Messier", "Sombrero", "Triangulum",
};

int
main(void)
{
	int distance[5];

	for (int i = 0; i < 5; i++)
		distance[i] = (int)random();
	puts("--------------GALAXY DATABASE-------------");
	printf("%10s | %s | %s\n", "Galaxy name", "Existence of life",
	    "Distance from Earth");
	puts("-------------------------------------------");
	for (int i = 0; i < 5; i++)
		printf("%11s | %17s | %d\n", names[i], "IS NOT INHABITED",
		    distance[i]);
	return 0;
}
