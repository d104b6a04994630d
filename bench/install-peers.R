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
  utils::install.packages(missing, lib = lib, repos = repos,
                          Ncpus = min(4L, parallel::detectCores()))
}
still <- peers[!vapply(peers, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) stop("not installed: ", toString(still))
message("peers available: ", toString(peers))
