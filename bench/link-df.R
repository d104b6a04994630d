# The residual degrees of freedom of the link smoother, nu = m - 2 tr(L) +
# sum_i w_i sum_j L_ij^2 / w_j, from the kernel sums of the exact engine
# (n^2 kernel values) against those of the fast engine (linear in n) that
# the methods use beyond 1000 observations: time, and the relative change
# in n - nu (the part of nu that the residual standard error's correction
# rests on) and in nu itself.  Default fits of "sim" on y = sin(x'b) + 0.2 e, p = 3,
# with unit and with unequal weights.
#   Rscript bench/link-df.R [n ...]     (default 2000 5000 20000)
source(file.path(local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) dirname(sub("^--file=", "", f[1L])) else "bench"
}), "common.R"))
use_sparseindex()
suppressPackageStartupMessages(library(sparseindex))
ns <- as.numeric(commandArgs(trailingOnly = TRUE))
if (!length(ns)) ns <- c(2000, 5000, 20000)
traces <- sparseindex:::smoother_traces
rows <- list()
for (n in ns) for (weighted in c(FALSE, TRUE)) {
  set.seed(1)
  x <- matrix(rnorm(n * 3), n)
  y <- drop(sin(x %*% c(1, 1, 0) / sqrt(2))) + 0.2 * rnorm(n)
  w <- if (weighted) rep(c(1, 4, 0.5), length.out = n) else rep(1, n)
  fit <- sindex(x, y, method = "sim", weights = if (weighted) w)
  u <- fit$index
  t_fast <- system.time(a <- traces(u, w, fit$h, engine = "fast"))[["elapsed"]]
  t_exact <- system.time(b <- traces(u, w, fit$h, engine = "exact"))[["elapsed"]]
  nu <- function(tr) n - 2 * tr[["trL"]] + tr[["trLL"]]
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, weighted = weighted, h = signif(fit$h, 3),
    exact_s = t_exact, fast_s = t_fast, df_link = signif(b[["trL"]], 6),
    rel_n_minus_nu = signif(abs((n - nu(a)) - (n - nu(b))) / (n - nu(b)), 3),
    rel_nu = signif(abs(nu(a) - nu(b)) / nu(b), 3))
}
print(do.call(rbind, rows), row.names = FALSE)
