#!/usr/bin/env bash
# Runs every test of the package: the R tests, which call the routines
# through .C as R users do, and the C++ tests of the C interface.  Installs
# the package into build/rlib first, and finishes with R CMD check.  Ends
# with one line "N passed, N failed".
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
build="$root/build"
mkdir -p "$build/rlib"

bash tools/test-deps.sh || { echo "0 passed, 1 failed"; exit 1; }

if ! R CMD INSTALL --preclean --no-multiarch --library="$build/rlib" . \
    >"$build/install.log" 2>&1; then
  cat "$build/install.log"
  echo "0 passed, 1 failed"
  exit 1
fi

# R tests: one count per test_that() block.
R_LIBS="$build/rlib${R_LIBS:+:$R_LIBS}" Rscript -e '
  suppressPackageStartupMessages({ library(testthat); library(sparseindex) })
  res <- as.data.frame(test_dir("tests/testthat", package = "sparseindex",
                                load_package = "installed",
                                reporter = ProgressReporter$new(show_praise = FALSE),
                                stop_on_failure = FALSE))
  bad <- res$failed > 0 | res$error
  skip <- !bad & res$skipped
  cat(sprintf("R tests: %d passed, %d failed, %d skipped\n",
              sum(!bad & !skip), sum(bad), sum(skip)))
  writeLines(as.character(c(sum(!bad & !skip), sum(bad))), "build/r-counts")
' || echo "R test runner failed"
r_passed=0; r_failed=1
if [ -f "$build/r-counts" ]; then
  r_passed=$(sed -n 1p "$build/r-counts"); r_failed=$(sed -n 2p "$build/r-counts")
  rm -f "$build/r-counts"
fi

# C++ tests through CMake and ctest.
c_passed=0; c_failed=1
jobs=$(nproc 2>/dev/null || echo 2)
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
else
  tail -40 "$build/cmake.log"
fi
echo "C++ tests: $c_passed passed, $c_failed failed"

# R CMD check of the built package (its tests ran above): it exits 0 even
# with warnings, so its output is read; a WARNING or ERROR fails the check.
k_passed=0; k_failed=1
if [ "${SPARSEINDEX_SKIP_CHECK:-}" = 1 ]; then
  k_failed=0; echo "R CMD check: skipped"
else
  rm -rf "$build/check" && mkdir -p "$build/check"
  if (cd "$build/check" && R CMD build --no-build-vignettes "$root" >build.log 2>&1); then
    tarball=$(ls "$build/check"/sparseindex_*.tar.gz | head -1)
    (cd "$build/check" &&
      _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_CRAN_INCOMING_=false \
      R_LIBS="$build/rlib${R_LIBS:+:$R_LIBS}" \
      R CMD check --no-manual --no-tests "$tarball" >check.log 2>&1)
    if grep -qE "^\* .*\.\.\. *(WARNING|ERROR)|^ERROR|Status: .*(ERROR|WARNING)" "$build/check/check.log"; then
      grep -E -A12 "(WARNING|ERROR)$" "$build/check/check.log" | head -60
    else
      k_passed=1; k_failed=0
    fi
    grep -E "^Status:" "$build/check/check.log"
  else
    cat "$build/check/build.log"
  fi
  echo "R CMD check: $k_passed passed, $k_failed failed"
fi

passed=$((r_passed + c_passed + k_passed))
failed=$((r_failed + c_failed + k_failed))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
