"""What the suite's test files share: running a tool (in-process, or as
a process where only a process shows the behaviour), the course's small
sets and keys, and a client of the course server.  Test files import from
here, never from each other."""
