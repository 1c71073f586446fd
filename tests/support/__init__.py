"""What the suite's test files share; they import it from here, never from
each other nor from conftest (which keeps pytest's hooks and fixtures).

    tools.py    the tools' paths; a tool run in-process through the
                command-line layer (run_tool), or as a process for what
                only a process shows (tool_process, start_tool); the load a
                time bound grows with; the machine's zone for a while
                (machine_zone)
    keys.py     the test key, written once, and a key's file
    rosters.py  the small classes and a roster's file
    sets.py     a small set with stand-ins for its programs (write_set),
                tools/handouts run or held at a stage, and what a run may
                leave behind; a costly set made once for the session (once)
                and copied where a test changes it (copy_set), each
                platform's course set (platform_set)
    web.py      the course server in-process (App) or as tools/serve (Server),
                a browser without JavaScript (Client), its flows and tables
    places.py   a folder another user can reach, or the test skipped"""
