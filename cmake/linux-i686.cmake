# dist/starchart: 32-bit x86 Linux, glibc, with the multilib host compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_FLAGS_INIT -m32)
# The g++ driver adds libstdc++ and libm; nothing in them is used.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--as-needed)
