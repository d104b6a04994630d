# Helpers shared by the benchmark scripts: locating the installed package,
# a timer for calls from microseconds to minutes, the simulated data, and
# a description of the machine.  Sourced by bench/run.R and the section
# scripts; defines functions only.

# The package root: the parent of the folder holding the running script,
# or else the working folder, whichever holds bench/fit-one.R.
bench_root <- function() {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  candidates <- c(if (length(file_arg))
                    file.path(dirname(normalizePath(sub("^--file=", "", file_arg[1L]))), ".."),
                  getwd())
  ok <- file.exists(file.path(candidates, "bench", "fit-one.R"))
  if (!any(ok)) stop("run the benchmarks from the package root (no bench/fit-one.R found)")
  normalizePath(candidates[ok][1L])
}

# Makes library(sparseindex) load the package built from this tree, in
# build/rlib: installed there by R CMD INSTALL when it is missing or when
# `install` is TRUE.  Without build/rlib, a sparseindex found on R_LIBS or
# the site library is used as it is.  Child processes see the same library
# through R_LIBS.  Returns the library folder used.
use_sparseindex <- function(root = bench_root(), install = FALSE) {
  rlib <- file.path(root, "build", "rlib")
  have_rlib <- dir.exists(file.path(rlib, "sparseindex"))
  if (install || (!have_rlib && !nzchar(system.file(package = "sparseindex")))) {
    dir.create(rlib, recursive = TRUE, showWarnings = FALSE)
    message("installing sparseindex into ", rlib)
    log <- tempfile("install", fileext = ".log")
    status <- system2(file.path(R.home("bin"), "R"),
                      c("CMD", "INSTALL", paste0("--library=", shQuote(rlib)),
                        shQuote(root)), stdout = log, stderr = log)
    if (status != 0L) stop("R CMD INSTALL failed; see ", log)
    have_rlib <- TRUE
  }
  if (have_rlib) .libPaths(c(normalizePath(rlib), .libPaths()))
  lib <- dirname(system.file(package = "sparseindex"))
  old <- strsplit(Sys.getenv("R_LIBS"), ":", fixed = TRUE)[[1L]]
  Sys.setenv(R_LIBS = paste(unique(c(lib, old[nzchar(old)])), collapse = ":"))
  suppressPackageStartupMessages(library(sparseindex, lib.loc = lib))
  lib
}

# The commit of the tree the benchmarks run from, with "+" when it has
# uncommitted changes; NA outside git.
tree_version <- function(root = bench_root()) {
  git <- function(...) suppressWarnings(tryCatch(
    system2("git", c("-C", shQuote(root), ...), stdout = TRUE, stderr = FALSE),
    error = function(e) character(0)))
  head <- git("rev-parse", "--short", "HEAD")
  if (!length(head)) return(NA_character_)
  dirty <- length(git("status", "--porcelain", "--untracked-files=no")) > 0L
  paste0(head, if (dirty) "+")
}

has_pkg <- function(pkg) requireNamespace(pkg, quietly = TRUE)

now <- function() as.double(Sys.time())

# Median seconds per call of f().  A call that takes at least `long`
# seconds is timed as it is, its first run included; quicker calls get one
# untimed warm-up run and are batched so that each timed batch lasts at
# least `min_batch` seconds (the clock is read once per batch).  At most
# `reps` runs or batches are timed, fewer when they would take more than
# `budget` seconds in all, but never fewer than `min_reps`.  The number
# timed and the batch size are attributes of the result.
time_call <- function(f, reps = 5L, min_batch = 0.02, budget = 3, min_reps = 1L,
                      long = 0.25) {
  t0 <- now(); f(); first <- now() - t0
  k <- 1L
  if (first >= long) {
    times <- first
  } else {
    times <- double(0)
    if (first < min_batch) {
      repeat {
        t0 <- now(); for (i in seq_len(k)) f(); t <- now() - t0
        if (t >= min_batch || k >= 2^20) break
        k <- k * 2L
      }
      first <- t / k
    }
  }
  reps <- max(min_reps, min(reps, floor(budget / (k * first))), 1L)
  while (length(times) < reps) {
    t0 <- now(); for (i in seq_len(k)) f(); times <- c(times, (now() - t0) / k)
  }
  structure(stats::median(times), reps = length(times), batch = k)
}

# Angle in degrees between two directions, sign ignored.
angle_deg <- function(b, b0) {
  cosine <- abs(sum(b * b0)) / sqrt(sum(b^2) * sum(b0^2))
  acos(min(1, cosine)) * 180 / pi
}

# The weighted regression problem of the lasso comparison: n x p Gaussian
# predictors with unequal scales and correlation 0.3 between neighbours,
# ten nonzero coefficients, unit noise and weights in [0.5, 1.5].
lasso_data <- function(n, p, seed = 1L) {
  set.seed(seed)
  Z <- matrix(stats::rnorm(n * (p + 1)), n, p + 1)
  X <- (Z[, -1L, drop = FALSE] + 0.3 * Z[, -(p + 1), drop = FALSE]) %*%
    diag(stats::runif(p, 0.5, 2), p)
  k <- min(p, 10L)
  beta <- c(stats::rnorm(k, sd = 2), double(p - k))
  y <- drop(X %*% beta) + stats::rnorm(n)
  list(X = X, y = y, w = stats::runif(n, 0.5, 1.5), beta = beta)
}

# Single-index data: y = sin(u) + u + noise (sd 0.3) with u = X beta0,
# X standard Gaussian and beta0 proportional to (3, -2, 1.5, 0, ..., 0).
index_data <- function(n, p, seed = 1L) {
  set.seed(seed)
  beta0 <- c(3, -2, 1.5, double(p - 3))
  beta0 <- beta0 / sqrt(sum(beta0^2))
  X <- matrix(stats::rnorm(n * p), n, p)
  u <- drop(X %*% beta0)
  list(X = X, y = sin(u) + u + 0.3 * stats::rnorm(n), beta0 = beta0)
}

# The kind of BLAS a library path points to.
blas_label <- function(path) {
  kinds <- c(openblas = "OpenBLAS", mkl = "Intel MKL", blis = "BLIS",
             atlas = "ATLAS", accelerate = "Accelerate", Rblas = "R's own reference BLAS",
             "blas/libblas" = "reference BLAS")
  hit <- which(vapply(names(kinds), grepl, logical(1), x = path, ignore.case = TRUE))
  if (length(hit)) sprintf("%s (%s)", kinds[[hit[1L]]], path) else path
}

# What the figures were measured on.
machine_info <- function() {
  cpu <- tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
    sub("^model name\\s*:\\s*", "", l[1L])
  }, error = function(e) NA_character_, warning = function(e) NA_character_)
  mem <- tryCatch({
    l <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
    sprintf("%.0f GB", as.numeric(gsub("[^0-9]", "", l)) / 1024^2)
  }, error = function(e) NA_character_, warning = function(e) NA_character_)
  si <- utils::sessionInfo()
  lapack <- La_library()
  c(cpu = sprintf("%s, %d logical cores", cpu, parallel::detectCores()),
    memory = mem,
    os = si$running,
    R = R.version.string,
    BLAS = blas_label(if (nzchar(extSoftVersion()[["BLAS"]])) extSoftVersion()[["BLAS"]]
                      else si$BLAS),
    LAPACK = sprintf("%s (LAPACK %s)", if (nzchar(lapack)) lapack else si$LAPACK,
                     La_version()),
    sparseindex = sprintf("%s, tree %s, loaded from %s",
                          utils::packageVersion("sparseindex"), tree_version(),
                          dirname(system.file(package = "sparseindex"))))
}

print_info <- function(info) {
  w <- max(nchar(names(info)))
  cat(sprintf("%-*s  %s\n", w, names(info), info), sep = "")
}

# Three significant digits; very small magnitudes in scientific notation.
fmt_table <- function(df, digits = 3L) {
  num <- vapply(df, is.double, logical(1))
  df[num] <- lapply(df[num], function(x) vapply(x, function(v) {
    if (is.na(v)) "NA"
    else if (v != 0 && abs(v) < 1e-3) sprintf("%.1e", v)
    else format(signif(v, digits), scientific = FALSE)
  }, ""))
  df
}

# Prints a data frame under a title, numbers to `digits` significant digits.
show <- function(df, title, digits = 3L) {
  cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")
  print(fmt_table(df, digits), row.names = FALSE, right = TRUE)
  invisible(df)
}
