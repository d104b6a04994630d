# Time of default fits where the predictors outnumber the observations, and
# at the small sizes most users have, on one thread.
#
#   Rscript bench/highdim-speed.R [--reps=3] [--seeds=3] [--cv-seeds=1]
#       [--sizes=wide,small] [--lib=PATH] [--out=build/bench/highdim-speed.md]
#
# The package is the one in the library --lib when given, else build/rlib of
# this tree (bench/common.R).  To compare two builds, install them into two
# libraries and run the script once with each, e.g. --lib=build/rlib-base
# for the build before a change.
#
# The designs:
# - "wide": X ~ N(0, Sigma), Sigma_ij = 0.3^|i - j|, b0 proportional to
#   (3, 2, 1.5, 1, 0, ...), y = u + u^3 / 6 + 0.5 e, u = X b0: the default
#   sindex() at n = 50, p = 2000 and at n = 100, p = 500, and the default
#   cv.sindex() at n = 150, p = 200;
# - "small": bench/common.R's index_data() (three active of p, sine link,
#   X ~ N(0, I)): the default sindex() at n = 300, p = 6 and n = 1000, p = 10
#   (seed 1 pinned; further seeds add replications).
# Each row: the median elapsed seconds over `seeds` data sets (each fit timed
# as the median of `reps` runs when it takes under a few seconds, once
# otherwise), the mean number of variables kept, the mean |cos| of the
# direction with b0, and the share of fits whose support is exactly b0's.
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
reps <- as.integer(opt("reps", 3))
seeds <- as.integer(opt("seeds", 3))
cv_seeds <- as.integer(opt("cv-seeds", 1))
sizes <- strsplit(opt("sizes", "wide,small"), ",")[[1]]
out_file <- opt("out", file.path("build", "bench", "highdim-speed.md"))

Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1", OMP_THREAD_LIMIT = "1")
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
}, envir = globalenv())
lib <- opt("lib", "")
if (nzchar(lib)) {
  .libPaths(c(normalizePath(lib), .libPaths()))
  suppressPackageStartupMessages(library(sparseindex, lib.loc = normalizePath(lib)))
} else use_sparseindex()
options(sparseindex.threads = 1L)

wide_data <- function(n, p, seed) {
  set.seed(seed)
  S <- 0.3^abs(outer(seq_len(p), seq_len(p), "-"))
  X <- matrix(stats::rnorm(n * p), n) %*% chol(S)
  b0 <- c(3, 2, 1.5, 1, double(p - 4))
  b0 <- b0 / sqrt(sum(b0^2))
  u <- drop(X %*% b0)
  list(X = X, y = u + u^3 / 6 + 0.5 * stats::rnorm(n), beta0 = b0)
}

one <- function(fit, d) {
  f <- NULL
  t <- time_call(function() f <<- suppressWarnings(fit(d$X, d$y)),
                 reps = reps, budget = 20, long = 2)
  b <- as.numeric(f)
  c(seconds = as.double(t), kept = sum(b != 0),
    cos = abs(sum(b * d$beta0)) / sqrt(sum(b^2)),
    exact = as.double(identical(which(b != 0), which(d$beta0 != 0))))
}

designs <- list()
if ("wide" %in% sizes) designs <- c(designs, list(
  list(label = "sindex(), n = 50, p = 2000", data = function(s) wide_data(50, 2000, s),
       fit = function(X, y) coef(sindex(X, y)), k = seeds),
  list(label = "sindex(), n = 100, p = 500", data = function(s) wide_data(100, 500, s),
       fit = function(X, y) coef(sindex(X, y)), k = seeds),
  list(label = "cv.sindex(), n = 150, p = 200", data = function(s) wide_data(150, 200, s),
       fit = function(X, y) coef(cv.sindex(X, y)), k = cv_seeds)))
if ("small" %in% sizes) designs <- c(designs, list(
  list(label = "sindex(), n = 300, p = 6", data = function(s) index_data(300, 6, s),
       fit = function(X, y) coef(sindex(X, y)), k = seeds),
  list(label = "sindex(), n = 1000, p = 10", data = function(s) index_data(1000, 10, s),
       fit = function(X, y) coef(sindex(X, y)), k = seeds)))

invisible(suppressWarnings(sindex(index_data(60, 4, 9)$X, index_data(60, 4, 9)$y)))
rows <- lapply(designs, function(ds) {
  r <- vapply(seq_len(ds$k), function(s) one(ds$fit, ds$data(s)), double(4))
  cat(ds$label, ": ", paste(sprintf("%.2f", r["seconds", ]), collapse = " "), " s\n", sep = "")
  data.frame(fit = ds$label, seeds = ds$k, median_s = stats::median(r["seconds", ]),
             max_s = max(r["seconds", ]), kept = mean(r["kept", ]),
             cos = mean(r["cos", ]), exact = mean(r["exact", ]))
})
tab <- do.call(rbind, rows)
info <- machine_info()
# A library given by --lib holds another build than this tree's.
if (nzchar(lib))
  info[["sparseindex"]] <- sprintf("%s, from the library %s",
                                   utils::packageVersion("sparseindex"), normalizePath(lib))
print_info(info)
show(tab, "Default fits, one thread (seconds: median and largest over the data sets)")
dir.create(dirname(out_file), recursive = TRUE, showWarnings = FALSE)
con <- file(out_file, "w")
writeLines(c("# Speed at p > n and at small n", "",
             paste0("- ", names(info), ": ", info), "",
             "| fit | seeds | median s | max s | kept | mean abs cos | exact support |",
             "|---|---|---|---|---|---|---|",
             sprintf("| %s | %d | %.3g | %.3g | %.1f | %.4f | %.2f |", tab$fit, tab$seeds,
                     tab$median_s, tab$max_s, tab$kept, tab$cos, tab$exact)), con)
close(con)
cat("\nwritten to", out_file, "\n")
