# dist/starchart.exe: 32-bit x86 Windows console program on msvcrt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
# printf from msvcrt itself.  The C++ headers switch stdio.h over to the
# toolchain's own printf, so read stdio.h first, the platform's way.
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=0 -include stdio.h")
# The toolchain would otherwise import libgcc and libstdc++ from DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# The link stamps SOURCE_DATE_EPOCH into the header, or else the time of day.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--no-insert-timestamp")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
