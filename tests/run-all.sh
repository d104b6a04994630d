#!/usr/bin/env bash
# Runs every test of the package, one job after another:
#   1. the R tests (tests/testthat), which call the routines through .C as R
#      users do, against the package installed into build/rlib;
#   2. the C++ tests of the C interface (tests/cpp, built with AddressSanitizer
#      and UndefinedBehaviorSanitizer);
#   3. the R tests again against the package built with both sanitizers;
#   4. the R tests again under valgrind's memcheck, against the normal build;
#   5. R CMD check --as-cran of the built tarball.
# Jobs 1 and 2 count each test; jobs 3 to 5 count one each, passed or failed.
# Ends with one line "N passed, N failed".  SPARSEINDEX_SKIP_ASAN,
# SPARSEINDEX_SKIP_VALGRIND and SPARSEINDEX_SKIP_CHECK set to 1 skip jobs 3,
# 4 and 5 for quick local runs.
set -u
# The compiled engines use at most two threads in every test job.
export OMP_THREAD_LIMIT=2
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
build="$root/build"
mkdir -p "$build/rlib"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

bash tools/test-deps.sh || { echo "0 passed, 1 failed"; exit 1; }

if ! R CMD INSTALL --preclean --no-multiarch --library="$build/rlib" . \
    >"$build/install.log" 2>&1; then
  cat "$build/install.log"
  echo "0 passed, 1 failed"
  exit 1
fi

# Reads the two counts that tools/run-tests.R wrote into $1 (none: 0 passed,
# 1 failed) into r_passed and r_failed, and removes the file.
read_counts() {
  r_passed=0; r_failed=1
  if [ -f "$1" ]; then
    r_passed=$(sed -n 1p "$1"); r_failed=$(sed -n 2p "$1")
    rm -f "$1"
  fi
}

# Prints the elapsed time of a job that started at second $1 of the run.
took() { echo "  ($(( SECONDS - $1 )) s)"; }

# 1. R tests: one count per test_that() block.
start=$SECONDS
rm -f "$build/r-counts"
R_LIBS="$build/rlib${R_LIBS:+:$R_LIBS}" Rscript tools/run-tests.R "$build/r-counts" ||
  echo "R test runner failed"
read_counts "$build/r-counts"
passed=$r_passed; failed=$r_failed
took $start

# 2. C++ tests through CMake and ctest.
start=$SECONDS
c_passed=0; c_failed=1
if cmake -S tests/cpp -B "$build/cpp" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     >"$build/cmake.log" 2>&1 &&
   cmake --build "$build/cpp" -j "$jobs" >>"$build/cmake.log" 2>&1; then
  SPARSEINDEX_R_LIBRARY="$build/rlib/sparseindex/libs/sparseindex.so" \
    ctest --test-dir "$build/cpp" --output-on-failure -j "$jobs" \
    >"$build/ctest.log" 2>&1
  summary=$(grep -E "tests passed, [0-9]+ tests? failed out of" "$build/ctest.log" | tail -1)
  if [ -n "$summary" ]; then
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
    c_failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    c_passed=$((total - c_failed))
  fi
  grep -E "Failed|Timeout|\*\*\*" "$build/ctest.log" | head -40
  # The property tests report how many calls they made and what they found.
  grep -hE "^property test [A-Za-z]+: [0-9]+ calls" \
      "$build/cpp/Testing/Temporary/LastTest.log" 2>/dev/null |
    awk '{ print; calls += $4; found += $6 }
         END { if (NR) printf "property tests: %d calls, %d findings\n", calls, found }'
else
  tail -40 "$build/cmake.log"
fi
echo "C++ tests: $c_passed passed, $c_failed failed"
passed=$((passed + c_passed)); failed=$((failed + c_failed))
took $start

# The source tarball, for the sanitized build and for R CMD check: building
# from it leaves the objects of the normal build in src/ alone.
rm -rf "$build/check" && mkdir -p "$build/check"
tarball=""
if (cd "$build/check" && R_LIBS="$build/rlib${R_LIBS:+:$R_LIBS}" R CMD build "$root" >build.log 2>&1); then
  tarball=$(ls "$build/check"/sparseindex_*.tar.gz | head -1)
else
  cat "$build/check/build.log"
fi

# Adds one job's outcome ($1: 0 passed) to the counts and prints it as $2.
job_outcome() {
  if [ "$1" -eq 0 ]; then
    passed=$((passed + 1)); echo "$2: 1 passed, 0 failed"
  else
    failed=$((failed + 1)); echo "$2: 0 passed, 1 failed"
  fi
}

# 3. The R tests against the package compiled with AddressSanitizer and
# UndefinedBehaviorSanitizer (tools/sanitize.mk), installed into its own
# library.  R itself is not instrumented, so the ASan runtime is preloaded to
# come first; leak detection is off because R does not free everything at
# exit (leaks are job 4's).  AddressSanitizer writes its reports to files
# named by log_path, so that those of cluster workers, whose output is thrown
# away, are seen too; UndefinedBehaviorSanitizer reports to the output and
# stops the process.  Any report, failed test or crash fails the job.
if [ "${SPARSEINDEX_SKIP_ASAN:-}" = 1 ]; then
  echo "R tests with sanitizers: skipped"
else
  start=$SECONDS
  asan="$build/asan"
  rm -rf "$asan" "$build/rlib-asan" && mkdir -p "$asan" "$build/rlib-asan"
  libasan=$(gcc -print-file-name=libasan.so)
  status=1
  if [ ! -f "$libasan" ]; then
    echo "no AddressSanitizer runtime (libasan.so) for gcc"
  elif [ -z "$tarball" ]; then
    echo "no tarball to build the sanitized package from"
  elif ! MAKEFLAGS="-j$jobs" R_MAKEVARS_USER="$root/tools/sanitize.mk" \
         R CMD INSTALL --no-multiarch --no-test-load --library="$build/rlib-asan" \
         "$tarball" >"$asan/install.log" 2>&1; then
    tail -40 "$asan/install.log"
  elif ! ldd "$build/rlib-asan/sparseindex/libs/sparseindex.so" | grep -q libasan; then
    echo "the sanitized build is not instrumented (see $asan/install.log)"
  else
    LD_PRELOAD="$libasan" \
      ASAN_OPTIONS="detect_leaks=0:log_path=$asan/report" \
      UBSAN_OPTIONS="print_stacktrace=1" \
      R_LIBS="$build/rlib-asan${R_LIBS:+:$R_LIBS}" \
      Rscript tools/run-tests.R "$asan/counts" >"$asan/tests.log" 2>&1
    rc=$?
    read_counts "$asan/counts"
    reports=$(ls "$asan"/report.* 2>/dev/null)
    if [ -n "$reports" ] ||
       grep -qE "ERROR: AddressSanitizer|runtime error:" "$asan/tests.log"; then
      echo "sanitizer reports:"
      grep -hE -A30 "ERROR: AddressSanitizer|runtime error:" $reports "$asan/tests.log" | head -80
    elif [ "$rc" -ne 0 ] || [ "$r_failed" -ne 0 ]; then
      grep -E "^R tests:" "$asan/tests.log"
      tail -40 "$asan/tests.log"
    else
      status=0
    fi
    grep -E "^R tests:" "$asan/tests.log"
  fi
  job_outcome $status "R tests with sanitizers"
  took $start
fi

# 4. The R tests under valgrind's memcheck, against the normal build: the
# files whose tests call the library and the engines directly (with the
# malformed and extreme inputs of bad-input and guards), and test-smoke.R, one small
# call of every user family, which passes through every path from R into
# the compiled code.  The other files check numbers on the same paths and
# would multiply the time under memcheck (about 30 times the plain run)
# without reaching other compiled code.  The XML reports are judged by tools/valgrind-report.R: every memory error
# fails the job, and so does every block lost whose allocation stack passes
# through sparseindex.so (R's own unfreed blocks are not ours; that file says
# why the rule is sound).  Forked children that exec another program are
# kept silent, so that the one report is the R process's.
if [ "${SPARSEINDEX_SKIP_VALGRIND:-}" = 1 ]; then
  echo "R tests under valgrind: skipped"
else
  start=$SECONDS
  vg="$build/valgrind"
  valgrind_files='^(foundations|lasso|lasso-r|smooth|index|index-step|registration|engine|wrappers|bad-input|guards|smoke|hat)$'
  rm -rf "$vg" && mkdir -p "$vg"
  status=1
  if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind is not installed"
  else
    SPARSEINDEX_TEST_FILTER="$valgrind_files" \
    R_LIBS="$build/rlib${R_LIBS:+:$R_LIBS}" \
      R -d "valgrind --tool=memcheck --leak-check=full \
            --show-leak-kinds=definite,indirect,possible \
            --errors-for-leak-kinds=none --num-callers=30 \
            --child-silent-after-fork=yes --xml=yes \
            --xml-file=$vg/memcheck.%p.xml" \
      --vanilla --no-echo -f tools/run-tests.R --args "$vg/counts" \
      >"$vg/tests.log" 2>&1
    rc=$?
    read_counts "$vg/counts"
    Rscript tools/valgrind-report.R "$vg"/memcheck.*.xml >"$vg/report.txt" 2>&1
    vrc=$?
    if [ "$vrc" -ne 0 ]; then
      head -120 "$vg/report.txt"
    elif [ "$rc" -ne 0 ] || [ "$r_failed" -ne 0 ]; then
      tail -40 "$vg/tests.log"
    else
      status=0
    fi
    grep -E "^R tests:" "$vg/tests.log"
    tail -1 "$vg/report.txt"
  fi
  job_outcome $status "R tests under valgrind"
  took $start
fi

# 5. R CMD check --as-cran of the built package.  It exits 0 even with
# warnings, so its output is read: a WARNING or ERROR fails the check, and
# each NOTE is listed.  No manual (there is no LaTeX), and nothing that needs
# the network: the remote part of the CRAN incoming checks and the check of
# the system clock against a time server are off.
if [ "${SPARSEINDEX_SKIP_CHECK:-}" = 1 ]; then
  echo "R CMD check: skipped"
else
  start=$SECONDS
  status=1
  if [ -n "$tarball" ]; then
    (cd "$build/check" &&
      _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
      _R_CHECK_FORCE_SUGGESTS_=false \
      R_LIBS="$build/rlib${R_LIBS:+:$R_LIBS}" \
      R CMD check --as-cran --no-manual "$tarball" >check.log 2>&1)
    log="$build/check/check.log"
    if grep -qE "^\* .*\.\.\. *(WARNING|ERROR)|^ERROR|^Status: .*(ERROR|WARNING)" "$log" ||
       ! grep -qE "^Status:" "$log"; then
      grep -E -A12 "(WARNING|ERROR)$" "$log" | head -60
      tail -20 "$log"
    else
      status=0
    fi
    grep -E "^\* .*\.\.\. *NOTE" "$log"
    grep -E "^Status:" "$log"
  fi
  job_outcome $status "R CMD check --as-cran"
  took $start
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
