# Installs the peer packages the benchmarks compare against, those that are
# missing, from the CRAN mirror R is configured with (options("repos")).
#
#   Rscript bench/install-peers.R [LIBRARY]
#
# LIBRARY defaults to the first writable folder of .libPaths().  glmnet,
# lars, MAVE and np; bench/run.R skips, with a note, any that is missing.
#
# On R before 4.3 (R 4.2 with its Matrix 1.5) the newest versions of some
# dependencies do not build: the newest MatrixModels needs a newer Matrix,
# and the newest np needs crs, whose C++ does not compile there.  There the
# last versions that build are taken from CRAN's archive of older releases
# (by their own file names, as install.packages() installs any source
# tarball), and everything else from the mirror as usual.  Four compiler
# jobs at most.
peers <- c("glmnet", "lars", "MAVE", "np")
args <- commandArgs(TRUE)
lib <- if (length(args)) args[1L] else {
  ok <- file.access(.libPaths(), 2L) == 0L
  if (!any(ok)) stop("no writable library folder; give one as the argument")
  .libPaths()[ok][1L]
}
.libPaths(c(lib, .libPaths()))
repos <- getOption("repos")
if (!length(repos) || any(repos == "@CRAN@"))
  stop("no package repository is configured: set options(repos = ...) first")
cran <- sub("/+$", "", if ("CRAN" %in% names(repos)) repos[["CRAN"]] else repos[[1L]])
if (!nzchar(Sys.getenv("MAKEFLAGS"))) Sys.setenv(MAKEFLAGS = "-j4")

have <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# The versions that build on R 4.2, in the order they must be installed:
# each before the packages that depend on it, so that install.packages()
# does not fetch the newest one as a dependency.
pins <- if (getRversion() < "4.3.0")
  c(MatrixModels = "0.5-1", np = "0.60-18") else character()

# Installs one version of a package from the mirror's archive of older
# releases (or from its current files, where it is still the current one),
# after the package's own dependencies from the mirror.
install_pinned <- function(pkg, version, deps) {
  missing <- deps[!vapply(deps, have, logical(1))]
  if (length(missing))
    utils::install.packages(missing, lib = lib, repos = repos)
  file <- sprintf("%s_%s.tar.gz", pkg, version)
  urls <- c(sprintf("%s/src/contrib/Archive/%s/%s", cran, pkg, file),
            sprintf("%s/src/contrib/%s", cran, file))
  for (url in urls) {
    dest <- file.path(tempdir(), file)
    got <- tryCatch(utils::download.file(url, dest, quiet = TRUE, mode = "wb") == 0L,
                    error = function(e) FALSE, warning = function(w) FALSE)
    if (got) {
      utils::install.packages(dest, lib = lib, repos = NULL, type = "source")
      return(invisible(have(pkg)))
    }
  }
  stop("could not download ", file, " from ", cran)
}

# The dependencies (Depends, Imports, LinkingTo) of the pinned versions
# that are not pinned themselves.
pin_deps <- list(
  MatrixModels = c("Matrix"),
  np = c("boot", "cubature", "quadprog", "quantreg")
)

wanted <- peers[!vapply(peers, have, logical(1))]
if (length(wanted)) {
  message("installing ", toString(wanted), " into ", lib)
  # np's dependency quantreg needs MatrixModels: the pinned one first.
  if ("np" %in% wanted && "MatrixModels" %in% names(pins) && !have("MatrixModels"))
    install_pinned("MatrixModels", pins[["MatrixModels"]], pin_deps$MatrixModels)
  for (pkg in intersect(wanted, names(pins)))
    install_pinned(pkg, pins[[pkg]], pin_deps[[pkg]])
  rest <- setdiff(wanted, names(pins))
  if (length(rest)) utils::install.packages(rest, lib = lib, repos = repos)
}
still <- peers[!vapply(peers, have, logical(1))]
if (length(still)) stop("not installed: ", toString(still))
message("peers available: ", toString(peers))
