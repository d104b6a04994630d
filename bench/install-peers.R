# Installs the peer packages the benchmarks compare against, those that are
# missing, from the CRAN mirror R is configured with (options("repos")).
#
#   Rscript bench/install-peers.R [LIBRARY]
#
# LIBRARY defaults to the first writable folder of .libPaths().  glmnet,
# lars, MAVE and np; bench/run.R skips, with a note, any that is missing.
#
# On R before 4.3 (R 4.2 with its Matrix 1.5) two dependencies of np do not
# build as they come: the newest MatrixModels (needed by quantreg) needs a
# newer Matrix, so the last version that builds with Matrix 1.5 is taken
# from CRAN's archive of older releases first (install.packages() installs
# any source tarball); and crs, which np now imports, is C++17 code without
# a declaration of its standard, which R 4.2 compiles as C++14 ("'clamp' is
# not a member of 'std'"), so the default C++ standard is raised to C++17
# for these installs.  Everything else comes from the mirror as usual.
# Four compiler jobs at most.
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
pins <- if (getRversion() < "4.3.0") c(MatrixModels = "0.5-1") else character()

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
pin_deps <- list(MatrixModels = c("Matrix"))

# R before 4.3 compiles C++ as C++14 unless a package asks otherwise; crs
# needs C++17.
if (getRversion() < "4.3.0") {
  cxx <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE)
  mk <- tempfile("Makevars")
  writeLines(c(paste("CXX =", sub("-std=[a-z0-9+]*", "-std=gnu++17", cxx)),
               "CXX14STD = -std=gnu++17"), mk)
  Sys.setenv(R_MAKEVARS_USER = mk)
}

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
