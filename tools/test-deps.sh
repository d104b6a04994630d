#!/usr/bin/env bash
# Installs what the tests need and a fresh machine may lack: GoogleTest and
# CMake for the C++ tests, valgrind for the memcheck run of the R tests,
# glmnet as the reference lasso solver, future.apply for the parallel
# cross-validation backend.  Needs root for apt-get;
# otherwise it names what is missing.
set -u
missing_deb=()
[ -f /usr/include/gtest/gtest.h ] || missing_deb+=(libgtest-dev)
command -v cmake >/dev/null 2>&1 || missing_deb+=(cmake)
command -v valgrind >/dev/null 2>&1 || missing_deb+=(valgrind)
for pkg in glmnet future.apply; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" \
    >/dev/null 2>&1 || missing_deb+=("r-cran-$pkg")
done
[ ${#missing_deb[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing test prerequisites: ${missing_deb[*]} (apt-get install them as root)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null 2>&1
if ! apt-get install -y -qq "${missing_deb[@]}" >/dev/null 2>&1; then
  # R packages from CRAN when Debian's builds cannot be had.
  for pkg in "${missing_deb[@]}"; do
    if [[ "$pkg" = r-cran-* ]]; then
      Rscript -e "install.packages('${pkg#r-cran-}')" >/dev/null 2>&1
    else
      apt-get install -y -qq "$pkg" >/dev/null 2>&1
    fi
  done
fi
[ -f /usr/include/gtest/gtest.h ] && command -v cmake >/dev/null 2>&1 &&
  command -v valgrind >/dev/null 2>&1 &&
  Rscript -e 'quit(status = !all(sapply(c("glmnet", "future.apply"), requireNamespace, quietly = TRUE)))' >/dev/null 2>&1
