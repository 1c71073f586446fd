# dist/starchart: 32-bit x86 Linux, glibc, with the multilib host compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_FLAGS_INIT -m32)
# The program uses nothing of the C++ runtime: the C driver links it, so
# that the linker is not given libstdc++ and libm to read (and drop) for
# each program.  --as-needed keeps libgcc_s out as well.
set(CMAKE_CXX_LINK_EXECUTABLE
	"gcc <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--as-needed)
