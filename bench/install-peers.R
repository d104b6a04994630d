# Installs the peer packages the benchmarks compare against, those that are
# missing, from the repositories R is configured with (options("repos")).
#
#   Rscript bench/install-peers.R [LIBRARY]
#
# LIBRARY defaults to the first writable folder of .libPaths().  glmnet,
# lars, MAVE and np; bench/run.R skips, with a note, any that is missing.
peers <- c("glmnet", "lars", "MAVE", "np")
args <- commandArgs(TRUE)
lib <- if (length(args)) args[1L] else {
  ok <- file.access(.libPaths(), 2L) == 0L
  if (!any(ok)) stop("no writable library folder; give one as the argument")
  .libPaths()[ok][1L]
}
missing <- peers[!vapply(peers, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  repos <- getOption("repos")
  if (!length(repos) || any(repos == "@CRAN@"))
    stop("no package repository is configured: set options(repos = ...) first")
  message("installing ", toString(missing), " into ", lib)
  # np needs crs, whose C++ is C++17; R before 4.3 compiles C++ as C++14
  # unless a package asks otherwise, so the default is raised for this
  # install.  Four compiler jobs at most.
  if (getRversion() < "4.3.0") {
    cxx <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE)
    mk <- tempfile("Makevars")
    writeLines(c(paste("CXX =", sub("-std=[a-z0-9+]*", "-std=gnu++17", cxx)),
                 "CXX14STD = -std=gnu++17"), mk)
    Sys.setenv(R_MAKEVARS_USER = mk)
  }
  if (!nzchar(Sys.getenv("MAKEFLAGS"))) Sys.setenv(MAKEFLAGS = "-j4")
  utils::install.packages(missing, lib = lib, repos = repos)
}
still <- peers[!vapply(peers, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) stop("not installed: ", toString(still))
message("peers available: ", toString(peers))
