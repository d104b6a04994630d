# The fitted link's predictions on an exponential link against a smoothing
# spline on the fit's own index, and what a bandwidth for the link alone
# would give.
#
#   R_LIBS=build/rlib Rscript bench/link-exp.R [--reps=20] [--cores=2]
#       [--a=1.7] [--sd=0.5] [--robust=default|true|false]
#       [--out=build/bench/link-exp.md]
#
# The design: n = 400 training and 400 test rows, p = 50, predictors with
# corr(x_i, x_j) = 0.3^|i - j|, b0 proportional to (3, 2, 1.5, 1, 0, ...),
# y = exp(a u) + sd e (a = 1.7: var(y) of the order of 1000).  For each
# replication, on the default fit sindex(x, y):
# - spline: smooth.spline(fit$index, y) (GCV), predicted at the test index;
# - predict: predict(fit, newdata);
# - h x m: predict() with the link's bandwidth set to m times the fit's, m
#   in 0.25 ... 2, and "loo h": the m of smallest leave-one-out error of
#   the link at the fitted direction (a bandwidth chosen for the link alone);
# each as the test MSE over all test rows ("all") and over those whose index
# lies inside the training range ("in": the rest is extrapolation).
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
reps <- as.integer(opt("reps", 20)); cores <- min(3L, as.integer(opt("cores", 2)))
a <- as.numeric(opt("a", 1.7)); sdv <- as.numeric(opt("sd", 0.5))
out_file <- opt("out", file.path("build", "bench", "link-exp.md"))
robust_opt <- opt("robust", "default")
robust_arg <- if (robust_opt == "default") list() else list(robust = robust_opt == "true")
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1", OMP_THREAD_LIMIT = "1")
suppressPackageStartupMessages(library(sparseindex))
options(sparseindex.threads = 1L)
mult <- c(0.25, 0.35, 0.5, 0.7, 1, 1.4, 2)

one_rep <- function(r) {
  set.seed(1000 + r)
  p <- 50; n <- 400
  b0 <- c(3, 2, 1.5, 1, double(p - 4)); b0 <- b0 / sqrt(sum(b0^2))
  z <- matrix(rnorm(2 * n * p), 2 * n, p); x <- z
  for (j in 2:p) x[, j] <- 0.3 * x[, j - 1] + sqrt(0.91) * z[, j]
  u <- drop(x %*% b0)
  y <- exp(a * u) + sdv * rnorm(2 * n)
  tr <- 1:n; te <- n + 1:n
  f <- suppressWarnings(do.call(sindex, c(list(x[tr, ], y[tr]), robust_arg)))
  ut <- predict(f, x[te, ], type = "index")
  ins <- ut <= max(f$index) & ut >= min(f$index)
  ss <- stats::smooth.spline(f$index, y[tr])
  ps <- stats::predict(ss, ut)$y
  e_all <- e_in <- lo <- numeric(length(mult))
  for (i in seq_along(mult)) {
    g <- f; g$h <- f$h * mult[i]
    pr <- predict(g, x[te, ])
    e_all[i] <- mean((y[te] - pr)^2); e_in[i] <- mean((y[te] - pr)[ins]^2)
    l <- vapply(seq_len(n), function(j)
      local_linear(f$index[-j], f$y[-j], f$index[j], h = g$h)$level, 0)
    lo[i] <- mean((f$y - l)^2)
  }
  lo[!is.finite(lo)] <- Inf
  k <- which.min(lo)
  data.frame(rep = r, var_y = var(y[tr]), cos = abs(sum(coef(f) * b0)), h = f$h,
             n_out = sum(!ins), spline_df = ss$df,
             spline_all = mean((y[te] - ps)^2), spline_in = mean((y[te] - ps)[ins]^2),
             predict_all = e_all[mult == 1], predict_in = e_in[mult == 1],
             loo_m = mult[k], loo_all = e_all[k], loo_in = e_in[k],
             best_in = min(e_in), best_m = mult[which.min(e_in)])
}
t0 <- proc.time()[[3]]
d <- do.call(rbind, parallel::mclapply(seq_len(reps), one_rep, mc.cores = cores,
                                       mc.preschedule = FALSE))
cols <- c("spline_all", "spline_in", "predict_all", "predict_in", "loo_all", "loo_in", "best_in")
fmt <- function(v) formatC(v, digits = 3, format = "g")
md <- c("# The link on an exponential design", "",
        sprintf("%d replications, n = 400 (and 400 test rows), p = 50, y = exp(%g u) + %g e; robust: %s; %.0f s.",
                reps, a, sdv, robust_opt, proc.time()[[3]] - t0), "",
        "| test MSE | spline | predict() | link h by LOO | best h (oracle) |", "|---|---:|---:|---:|---:|",
        sprintf("| mean, all rows | %s | %s | %s | |", fmt(mean(d$spline_all)), fmt(mean(d$predict_all)), fmt(mean(d$loo_all))),
        sprintf("| mean, inside the range | %s | %s | %s | %s |", fmt(mean(d$spline_in)), fmt(mean(d$predict_in)), fmt(mean(d$loo_in)), fmt(mean(d$best_in))),
        sprintf("| median, all rows | %s | %s | %s | |", fmt(median(d$spline_all)), fmt(median(d$predict_all)), fmt(median(d$loo_all))),
        sprintf("| median, inside the range | %s | %s | %s | %s |", fmt(median(d$spline_in)), fmt(median(d$predict_in)), fmt(median(d$loo_in)), fmt(median(d$best_in))),
        "", sprintf("Link bandwidth chosen by LOO, as a multiple of the fit's: %s.",
                    paste(names(table(d$loo_m)), table(d$loo_m), sep = " x ", collapse = ", ")))
dir.create(dirname(out_file), recursive = TRUE, showWarnings = FALSE)
writeLines(md, out_file); saveRDS(d, sub("\\.md$", ".rds", out_file))
cat(md, sep = "\n")
