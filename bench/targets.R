# The speed and memory targets of the fitting pipeline, side by side in one
# run, one thread:
#
#   Rscript bench/targets.R [--only=NAME,...] [--reps=3] [--quick]
#       [--lib=PATH] [--out=build/bench/targets.md]
#
# Each row is measured in a fresh R process (so one row's memory and caches
# do not reach the next) on one thread (OMP_THREAD_LIMIT=1,
# sparseindex.threads = 1).  Times are medians of --reps runs, or one run
# where a single run takes over 20 s.  The peers (MAVE's meanMAVE with
# max.dim = 1 and with its default, cv.glmnet) run in the same child on the
# same data; a peer that is not installed gives NA.  --quick runs every row
# once and skips n = 10^6.
#
# The designs, pinned:
# - "sine": bench/common.R's index_data(n, p, seed 1): X ~ N(0, I), three
#   active variables, y = sin(u) + u + 0.3 e;
# - "wide": X ~ N(0, Sigma), Sigma_ij = 0.3^|i - j|, b0 proportional to
#   (3, 2, 1.5, 1, 0, ...), y = u + u^3 / 6 + 0.5 e (seed 1).
# Memory (the n = 10^6 row): the child's peak resident set during the fit
# (VmHWM, reset just before the fit) minus its resident set before it,
# against object.size(X).
#
# Prints a markdown table: the row, the figure, the target and whether it is
# met.  The package is the one in --lib when given, else build/rlib of this
# tree (bench/common.R).
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
flag <- function(name) any(args == paste0("--", name))
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1", OMP_THREAD_LIMIT = "1")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1L]))
source(file.path(dirname(script), "common.R"))
lib <- opt("lib", "")
if (nzchar(lib)) {
  lib <- normalizePath(lib)
  .libPaths(c(lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = ":"))
}

wide_data <- function(n, p, seed = 1L) {
  set.seed(seed)
  S <- 0.3^abs(outer(seq_len(p), seq_len(p), "-"))
  X <- matrix(stats::rnorm(n * p), n) %*% chol(S)
  b0 <- c(3, 2, 1.5, 1, double(p - 4)); b0 <- b0 / sqrt(sum(b0^2))
  u <- drop(X %*% b0)
  list(X = X, y = u + u^3 / 6 + 0.5 * stats::rnorm(n), beta0 = b0)
}

# The rows: what is timed (a function of the data, returning nothing), the
# data, and the target, either seconds or a speed ratio against a peer.
rows <- list(
  fit_300_6   = list(what = "sindex(), n = 300, p = 6", data = quote(index_data(300, 6)),
                     run = "fit", limit = 0.1),
  fit_100_10  = list(what = "sindex(), n = 100, p = 10", data = quote(index_data(100, 10)),
                     run = "fit", peers = TRUE),
  fit_500_10  = list(what = "sindex(), n = 500, p = 10", data = quote(index_data(500, 10)),
                     run = "fit", peers = TRUE),
  fit_1000_10 = list(what = "sindex(), n = 1000, p = 10", data = quote(index_data(1000, 10)),
                     run = "fit", peers = TRUE, faster = 5),
  fit_1000_50 = list(what = "sindex(), n = 1000, p = 50", data = quote(index_data(1000, 50)),
                     run = "fit", peers = TRUE, faster = 15),
  cv_1000_10  = list(what = "cv.sindex(), n = 1000, p = 10", data = quote(index_data(1000, 10)),
                     run = "cv", limit = 3, glmnet = TRUE),
  cv_1e4_10   = list(what = "cv.sindex(), n = 10^4, p = 10", data = quote(index_data(1e4, 10)),
                     run = "cv", limit = 30, glmnet = TRUE),
  boot_500    = list(what = "sindex_boot(R = 200), n = 500, p = 10",
                     data = quote(index_data(500, 10)), run = "boot200", limit = 20),
  boot_1e4    = list(what = "sindex_boot(R = 50), n = 10^4, p = 10",
                     data = quote(index_data(1e4, 10)), run = "boot50", limit = 30),
  wide_50_2000 = list(what = "sindex(), n = 50, p = 2000 (wide)",
                      data = quote(wide_data(50, 2000)), run = "fit", limit = 10),
  cv_wide_150_200 = list(what = "cv.sindex(), n = 150, p = 200 (wide)",
                         data = quote(wide_data(150, 200)), run = "cv", limit = 20),
  fit_1e6_10  = list(what = "sindex(), n = 10^6, p = 10", data = quote(index_data(1e6, 10)),
                     run = "fit", limit = 10, memory = 6, big = TRUE)
)

vm_status <- function(field) {
  l <- tryCatch(grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE),
                error = function(e) character(0), warning = function(e) character(0))
  if (!length(l)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", l)) / 1024     # MB
}

# One row, in this (child) process: returns a list of figures.
run_row <- function(name, reps) {
  suppressPackageStartupMessages(library(sparseindex))
  options(sparseindex.threads = 1L)
  r <- rows[[name]]
  d <- eval(r$data)
  job <- switch(r$run,
    fit = function() sindex(d$X, d$y),
    cv = function() cv.sindex(d$X, d$y),
    boot200 = { f0 <- sindex(d$X, d$y); function() sindex_boot(f0, R = 200) },
    boot50 = { f0 <- sindex(d$X, d$y); function() sindex_boot(f0, R = 50) })
  out <- list()
  if (!is.null(r$memory)) {
    gc(full = TRUE)
    before <- vm_status("VmRSS")
    ok <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                   error = function(e) FALSE, warning = function(e) FALSE)
    t0 <- now(); fit <- job(); out$seconds <- now() - t0
    out$peak_ratio <- if (ok) (vm_status("VmHWM") - before) /
      (as.numeric(object.size(d$X)) / 2^20) else NA_real_
    if (reps > 1L && out$seconds < 20)
      out$seconds <- stats::median(c(out$seconds, replicate(reps - 1L, {
        t0 <- now(); job(); now() - t0 })))
  } else {
    out$seconds <- time_call(job, reps = reps, budget = 60, long = 0.25)
  }
  fit <- if (r$run == "fit") job() else NULL
  if (!is.null(fit)) {
    out$cos <- abs(sum(fit$coefficients * d$beta0)) / sqrt(sum(fit$coefficients^2))
    out$size <- sum(fit$coefficients != 0)
  }
  if (isTRUE(r$peers) && has_pkg("MAVE")) {
    # No screening of variables (its default keeps n / log(n) of them).
    mave <- function(...) MAVE::mave.compute(d$X, d$y, method = "meanMAVE",
                                             screen = ncol(d$X), ...)
    out$mave1 <- time_call(function() mave(max.dim = 1L), reps = reps, budget = 60)
    out$mave <- time_call(function() mave(), reps = reps, budget = 60)
  }
  if (isTRUE(r$glmnet) && has_pkg("glmnet"))
    out$glmnet <- time_call(function() glmnet::cv.glmnet(d$X, d$y), reps = reps, budget = 30)
  out
}

one <- opt("one", "")
if (nzchar(one)) {
  res <- run_row(one, as.integer(opt("reps", 3)))
  saveRDS(res, opt("save", ""))
  quit(save = "no")
}

quick <- flag("quick")
reps <- if (quick) 1L else as.integer(opt("reps", 3))
only <- opt("only", "")
todo <- if (nzchar(only)) strsplit(only, ",")[[1]] else names(rows)
if (quick) todo <- setdiff(todo, names(rows)[vapply(rows, function(r) isTRUE(r$big), NA)])
bad <- setdiff(todo, names(rows))
if (length(bad)) stop("unknown rows: ", paste(bad, collapse = ", "),
                      "; the rows are ", paste(names(rows), collapse = ", "))
if (!nzchar(lib)) use_sparseindex() else
  suppressPackageStartupMessages(library(sparseindex, lib.loc = lib))
print_info(machine_info())

fmt <- function(x, d = 3) if (is.null(x) || is.na(x)) "NA" else format(signif(x, d))
lines <- character(0)
for (name in todo) {
  r <- rows[[name]]
  save <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), paste0("--one=", name), paste0("--reps=", reps),
                      paste0("--save=", shQuote(save)),
                      if (nzchar(lib)) paste0("--lib=", shQuote(lib))))
  if (status != 0L || !file.exists(save)) {
    lines <- c(lines, sprintf("| %s | failed | | |", r$what)); next
  }
  x <- readRDS(save)
  figure <- sprintf("%s s", fmt(x$seconds))
  if (!is.null(x$cos)) figure <- sprintf("%s (\\|cos\\| %.4f, %d kept)", figure, x$cos, x$size)
  target <- character(0); met <- logical(0)
  if (!is.null(r$limit)) {
    target <- c(target, sprintf("< %s s", r$limit)); met <- c(met, x$seconds < r$limit)
  }
  if (!is.null(r$memory)) {
    figure <- sprintf("%s, peak %s x X", figure, fmt(x$peak_ratio, 2))
    target <- c(target, sprintf("peak <= %s x X", r$memory))
    met <- c(met, isTRUE(x$peak_ratio <= r$memory))
  }
  if (!is.null(x$mave1)) {
    figure <- sprintf("%s; meanMAVE %s s (max.dim 1, %.1fx), %s s (default, %.1fx)", figure,
                      fmt(x$mave1), x$mave1 / x$seconds, fmt(x$mave), x$mave / x$seconds)
    if (!is.null(r$faster)) {
      target <- c(target, sprintf(">= %sx faster than meanMAVE", r$faster))
      met <- c(met, x$mave1 / x$seconds >= r$faster)
    }
  }
  if (!is.null(x$glmnet)) figure <- sprintf("%s; cv.glmnet %s s", figure, fmt(x$glmnet))
  lines <- c(lines, sprintf("| %s | %s | %s | %s |", r$what, figure,
                            if (length(target)) paste(target, collapse = "; ") else "",
                            if (!length(met)) "" else if (all(met)) "met" else "missed"))
  cat(lines[length(lines)], "\n")
}
table <- c(sprintf("Targets, one thread, tree %s, %s (median of %d):", tree_version(),
                   format(Sys.time(), "%Y-%m-%d"), reps), "",
           "| row | figure | target | |", "|---|---|---|---|", lines)
out_file <- opt("out", file.path("build", "bench", "targets.md"))
dir.create(dirname(out_file), recursive = TRUE, showWarnings = FALSE)
writeLines(table, out_file)
cat("\n", table, sep = "\n")
cat("\nwritten to", out_file, "\n")
