# Time of the lasso building blocks against glmnet at one penalty level.
#
#   R CMD INSTALL --library=build/rlib . && R_LIBS=build/rlib Rscript bench/lasso.R [--quick]
#
# For each size, at levels 10% and 1% of the starting level max |c|:
# - lasso_lambda_ms: the compiled engine alone, given G and c (.C);
# - lasso_solve_ms:  lasso_solve(G, c, lambda), the R function around it
#   (argument checks, scaling, optimality check);
# - wlasso0_ms:      the compiled weighted lasso from the data (.C), which
#   also forms the centred cross-products, O(n p^2);
# - wlasso_ms:       wlasso(x, y, lambda = lambda), the R function;
# - glmnet_ms:       glmnet on the same data and level (standardize = FALSE,
#   intercept = TRUE, thresh = 1e-14, level lambda / n);
# - path_ms:         lasso_path(G, c), the whole path.
# Median elapsed milliseconds over repeated runs (batches for quick calls).
suppressPackageStartupMessages({ library(sparseindex); library(glmnet) })

median_ms <- function(f, min_time = 0.3) {
  times <- numeric(0)
  start <- proc.time()[[3]]
  repeat {
    t0 <- proc.time()[[3]]; f(); times <- c(times, proc.time()[[3]] - t0)
    if (proc.time()[[3]] - start > min_time && length(times) >= 5) break
  }
  1000 * stats::median(times)
}

# Elapsed-time resolution is coarse; time a batch of k calls and divide.
per_call_ms <- function(f, k) median_ms(function() for (i in seq_len(k)) f()) / k

quick <- "--quick" %in% commandArgs(TRUE)
set.seed(1)
sizes <- if (quick) list(c(200, 20), c(500, 100)) else
  list(c(200, 20), c(500, 50), c(500, 100), c(1000, 300), c(1000, 500))
rows <- list()
for (sz in sizes) {
  n <- sz[1]; p <- sz[2]
  X <- matrix(rnorm(n * p), n, p) %*% diag(runif(p, 0.5, 2))
  beta <- c(rnorm(min(p, 10), sd = 2), double(max(p - 10, 0)))
  y <- drop(X %*% beta) + rnorm(n)
  w <- rep(1, n)
  xbar <- colMeans(X); ybar <- mean(y)
  Xc <- sweep(X, 2, xbar)
  G <- crossprod(Xc); cv <- drop(crossprod(Xc, y - ybar))
  lam0 <- max(abs(cv))
  k <- max(1, round(2e6 / (p * p + n * p)))
  for (frac in c(0.1, 0.01)) {
    lambda <- frac * lam0
    t_engine <- per_call_ms(function()
      .C("lasso_lambda", as.integer(p), G, cv, lambda, 2^-52, double(p), PACKAGE = "sparseindex"), k)
    t_solve <- per_call_ms(function() lasso_solve(G, cv, lambda), max(1, k %/% 2))
    t_wlasso0 <- per_call_ms(function()
      .C("wlasso0", as.integer(n), as.integer(p), y, X, w, lambda, 0, double(p), double(p * p),
         double(p), double(p), PACKAGE = "sparseindex"), max(1, k %/% 4))
    t_wlasso <- per_call_ms(function() wlasso(X, y, lambda = lambda), max(1, k %/% 4))
    t_glmnet <- per_call_ms(function()
      glmnet(X, y, lambda = lambda / n, standardize = FALSE, intercept = TRUE, thresh = 1e-14),
      max(1, k %/% 4))
    b <- .C("lasso_lambda", as.integer(p), G, cv, lambda, 2^-52, double(p), PACKAGE = "sparseindex")[[6]]
    rows[[length(rows) + 1]] <- data.frame(
      n = n, p = p, level = frac, nonzero = sum(b != 0),
      lasso_lambda_ms = signif(t_engine, 3), lasso_solve_ms = signif(t_solve, 3),
      wlasso0_ms = signif(t_wlasso0, 3), wlasso_ms = signif(t_wlasso, 3),
      glmnet_ms = signif(t_glmnet, 3),
      wlasso_vs_glmnet = signif(t_glmnet / t_wlasso, 2))
  }
  rows[[length(rows)]]$path_ms <- signif(per_call_ms(function() lasso_path(G, cv), 1), 3)
  rows[[length(rows) - 1]]$path_ms <- NA
}
options(width = 200)
print(do.call(rbind, rows), row.names = FALSE)
