# Compiler and linker flags of the AddressSanitizer + UndefinedBehaviorSanitizer
# build of the package, read through R_MAKEVARS_USER by tests/run-all.sh.  The
# package is C++17, which R compiles with CXX17FLAGS; CXXFLAGS and CFLAGS are
# set as well so that a change of standard keeps the build sanitized.  Any
# undefined behaviour stops the process (no recovery), so that a report
# cannot scroll past unnoticed.
SANITIZE = -fsanitize=address,undefined -fno-sanitize-recover=undefined \
  -fno-omit-frame-pointer
CFLAGS += $(SANITIZE)
CXXFLAGS += $(SANITIZE)
CXX17FLAGS += $(SANITIZE)
LDFLAGS += $(SANITIZE)
