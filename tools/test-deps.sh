#!/usr/bin/env bash
# Installs what the tests need and a fresh machine may lack: GoogleTest and
# CMake for the C++ tests, valgrind for the memcheck run of the R tests,
# glmnet as the reference lasso solver, future.apply for the parallel
# backends, generics and broom for the tidiers, knitr, rmarkdown, pandoc and
# qpdf to build and check the vignette, and lars for its diabetes data (from
# CRAN, best effort: the vignette falls back to another data set without
# it).  Needs root for apt-get; otherwise it names what is missing.
set -u
missing_deb=()
[ -f /usr/include/gtest/gtest.h ] || missing_deb+=(libgtest-dev)
command -v cmake >/dev/null 2>&1 || missing_deb+=(cmake)
command -v valgrind >/dev/null 2>&1 || missing_deb+=(valgrind)
command -v pandoc >/dev/null 2>&1 || missing_deb+=(pandoc)
command -v qpdf >/dev/null 2>&1 || missing_deb+=(qpdf)
r_pkgs="glmnet future.apply generics broom knitr rmarkdown"
for pkg in $r_pkgs; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" \
    >/dev/null 2>&1 || missing_deb+=("r-cran-$pkg")
done
has_lars() { Rscript -e "quit(status = !requireNamespace('lars', quietly = TRUE))" >/dev/null 2>&1; }

if [ ${#missing_deb[@]} -gt 0 ] || ! has_lars; then
  if [ "$(id -u)" -ne 0 ]; then
    [ ${#missing_deb[@]} -gt 0 ] &&
      echo "missing test prerequisites: ${missing_deb[*]} (apt-get install them as root)" >&2
    [ ${#missing_deb[@]} -gt 0 ] && exit 1
  else
    export DEBIAN_FRONTEND=noninteractive
    if [ ${#missing_deb[@]} -gt 0 ]; then
      apt-get update -qq >/dev/null 2>&1
      if ! apt-get install -y -qq "${missing_deb[@]}" >/dev/null 2>&1; then
        # One at a time, and R packages from CRAN when Debian's builds cannot
        # be had.
        for pkg in "${missing_deb[@]}"; do
          apt-get install -y -qq "$pkg" >/dev/null 2>&1 && continue
          if [[ "$pkg" = r-cran-* ]]; then
            for r in $r_pkgs; do
              [ "r-cran-$r" = "$pkg" ] &&
                Rscript -e "install.packages('$r', repos = 'https://cloud.r-project.org')" >/dev/null 2>&1
            done
          fi
        done
      fi
    fi
    has_lars || Rscript -e "install.packages('lars', repos = 'https://cloud.r-project.org')" >/dev/null 2>&1 || true
  fi
fi
[ -f /usr/include/gtest/gtest.h ] && command -v cmake >/dev/null 2>&1 &&
  command -v valgrind >/dev/null 2>&1 && command -v pandoc >/dev/null 2>&1 &&
  Rscript -e "quit(status = !all(sapply(strsplit('$r_pkgs', ' ')[[1]], requireNamespace, quietly = TRUE)))" >/dev/null 2>&1
