# The weighted, centred lasso against glmnet and lars on the same data, at
# one level and along the whole path, for n = 1000 and p = 10, 100, 500.
#
#   Rscript bench/peers-lasso.R [--quick]      (or through bench/run.R)
#
# The problem: minimise over b
#   1/2 sum_i w_i (y_i - ybar - (x_i - xbar)'b)^2 + lambda sum_k |b_k|
# with weighted means xbar, ybar.  Each solver gets it in its own form:
# - sparseindex: wlasso0 through .C at one level (the weighted centred
#   cross-products G and c are formed inside, O(n p^2)); for the path,
#   G and c from wlasso0 and sumwMatVecCtr, then lasso_path(G, c);
# - glmnet: the raw data with the weights as given, intercept = TRUE,
#   standardize = FALSE, thresh = 1e-14 and level lambda / sum(w) (glmnet
#   scales its loss by the sum of the weights); its path is its default
#   grid of up to 100 levels;
# - lars: type "lasso" without intercept or normalisation on the centred
#   rows scaled by sqrt(w_i), which turns the weighted problem into an
#   unweighted one with the same lambda; lars cannot stop at a level, so
#   its one-level time is that of the whole path and one interpolation.
# Also the two parts of wlasso0 timed alone: the cross-products
# (sumwMatMatCtr) and the lasso engine (lasso_lambda); and wlasso(), the R
# function around wlasso0.
# Agreement: the largest absolute difference of a peer's coefficients from
# ours, at the level, or over the levels of glmnet's grid for the path.
# kkt: the largest violation of the lasso optimality conditions of each
# solution, |c - G b|_k <= lambda with equality and sign where b_k != 0,
# relative to the starting level max_k |c_k|.

lasso_solvers <- function(d) {
  X <- d$X; y <- d$y; w <- d$w
  n <- nrow(X); p <- ncol(X)
  sw <- sum(w)
  xbar <- colSums(w * X) / sw
  ybar <- sum(w * y) / sw
  ours_level <- function(lambda)
    .C("wlasso0", n, p, y, X, w, lambda, 0, double(p), double(p * p),
       double(p), double(p), PACKAGE = "sparseindex")[[11L]]
  ours_problem <- function() {
    # At a level above every |c_k| the lasso is zero at once: the call
    # forms the centred cross-products and the means.
    r <- .C("wlasso0", n, p, y, X, w, .Machine$double.xmax, 0, double(p),
            double(p * p), double(p), double(p), PACKAGE = "sparseindex")
    c0 <- .C("sumwMatVecCtr", n, p, X, r[[8L]], y, r[[7L]], w, double(p),
             PACKAGE = "sparseindex")[[8L]]
    list(G = matrix(r[[9L]], p, p), c = c0)
  }
  ours_path <- function() {
    pr <- ours_problem()
    lasso_path(pr$G, pr$c)
  }
  glmnet_fit <- function(lambda = NULL)
    glmnet::glmnet(X, y, weights = w, lambda = if (!is.null(lambda)) lambda / sw,
                   standardize = FALSE, intercept = TRUE, thresh = 1e-14)
  lars_fit <- function() {
    s <- sqrt(w)
    lars::lars(s * sweep(X, 2L, xbar), s * (y - ybar), type = "lasso",
               normalize = FALSE, intercept = FALSE)
  }
  lars_coef <- function(fit, s)
    matrix(stats::predict(fit, s = s, type = "coefficients", mode = "lambda")$coefficients,
           ncol = p)
  list(ours_level = ours_level, ours_problem = ours_problem, ours_path = ours_path,
       glmnet_fit = glmnet_fit, lars_fit = lars_fit, lars_coef = lars_coef, sw = sw)
}

# Largest violation of the lasso conditions of b at level lambda, relative
# to the starting level max |c| (which, unlike lambda, is never 0).
kkt_rel <- function(G, c, b, lambda) {
  r <- drop(c - G %*% b)
  v <- pmax(abs(r) - lambda, 0)
  nz <- b != 0
  v[nz] <- abs(r[nz] - lambda * sign(b[nz]))
  max(v) / max(abs(c))
}

bench_lasso <- function(quick = FALSE, n = 1000L, ps = c(10L, 100L, 500L),
                        frac = 0.05) {
  if (quick) ps <- c(10L, 100L)
  have <- c(glmnet = has_pkg("glmnet"), lars = has_pkg("lars"))
  notes <- character(0)
  for (pk in names(have)[!have])
    notes <- c(notes, sprintf("%s is not installed: skipped (bench/install-peers.R installs it)", pk))
  budget <- if (quick) 0.5 else 1.5
  level_rows <- list()
  split_rows <- list()
  path_rows <- list()
  for (p in ps) {
    d <- lasso_data(n, p)
    s <- lasso_solvers(d)
    pr <- s$ours_problem()
    lambda <- frac * max(abs(pr$c))

    # One level.
    b_ours <- s$ours_level(lambda)
    add_level <- function(solver, t, b) {
      level_rows[[length(level_rows) + 1L]] <<- data.frame(
        solver = solver, n = n, p = p, lambda = signif(lambda, 4),
        nonzero = sum(b != 0), ms = 1000 * t, reps = attr(t, "reps"),
        max_diff = max(abs(b - b_ours)), kkt = kkt_rel(pr$G, pr$c, b, lambda))
    }
    add_level("sparseindex wlasso0", time_call(function() s$ours_level(lambda),
                                               budget = budget), b_ours)
    # Where wlasso0 spends it: the centred weighted cross-products G
    # (sumwMatMatCtr, O(n p^2)) and the lasso engine on (G, c).
    xbar <- colSums(d$w * d$X) / sum(d$w)
    split_rows[[length(split_rows) + 1L]] <- data.frame(
      n = n, p = p,
      sumwMatMatCtr_ms = 1000 * time_call(function()
        .C("sumwMatMatCtr", n, p, d$X, xbar, d$w, double(p * p),
           PACKAGE = "sparseindex"), budget = budget),
      lasso_lambda_ms = 1000 * time_call(function()
        .C("lasso_lambda", p, pr$G, pr$c, lambda, 2^-52, double(p),
           PACKAGE = "sparseindex"), budget = budget),
      # The R function a user calls, around wlasso0: argument checks, the
      # problem formed once, the lasso at unit scale, the optimality check.
      wlasso_ms = 1000 * time_call(function()
        wlasso(d$X, d$y, weights = d$w, lambda = lambda), budget = budget))
    if (have[["glmnet"]]) {
      t <- time_call(function() s$glmnet_fit(lambda), budget = budget)
      add_level("glmnet", t, as.numeric(stats::coef(s$glmnet_fit(lambda)))[-1L])
    }
    if (have[["lars"]]) {
      t <- time_call(function() s$lars_coef(s$lars_fit(), lambda), budget = budget)
      add_level("lars (whole path)", t, drop(s$lars_coef(s$lars_fit(), lambda)))
    }

    # The whole path, compared on glmnet's grid of levels (or, without
    # glmnet, on the breakpoints of our path).
    path <- s$ours_path()
    gfit <- if (have[["glmnet"]]) s$glmnet_fit() else NULL
    grid <- if (!is.null(gfit)) gfit$lambda * s$sw else path$lambda
    B_ours <- stats::coef(path, s = grid)
    kkt_path <- function(B) max(vapply(seq_along(grid), function(k)
      kkt_rel(pr$G, pr$c, B[, k], grid[k]), double(1)))
    add_path <- function(solver, t, levels, B) {
      path_rows[[length(path_rows) + 1L]] <<- data.frame(
        solver = solver, n = n, p = p, levels = levels, ms = 1000 * t,
        reps = attr(t, "reps"),
        max_diff = if (is.null(B)) NA_real_ else max(abs(B - B_ours)),
        kkt = if (is.null(B)) NA_real_ else kkt_path(B))
    }
    add_path("sparseindex lasso_path", time_call(s$ours_path, budget = budget),
             length(path$lambda), B_ours)
    if (have[["glmnet"]])
      add_path("glmnet", time_call(function() s$glmnet_fit(), budget = budget),
               length(gfit$lambda), as.matrix(stats::coef(gfit))[-1L, , drop = FALSE])
    if (have[["lars"]]) {
      lfit <- s$lars_fit()
      add_path("lars", time_call(s$lars_fit, budget = budget), length(lfit$lambda),
               t(s$lars_coef(lfit, grid)))
    }
  }
  list(level = do.call(rbind, level_rows), split = do.call(rbind, split_rows),
       path = do.call(rbind, path_rows), frac = frac, notes = notes)
}

show_lasso <- function(res) {
  show(res$level, sprintf(paste0(
    "Lasso at one level (%g of the starting level): median ms; max_diff = ",
    "max |b - b_sparseindex|; kkt = largest violation of the optimality ",
    "conditions / max |c|"), res$frac))
  show(res$split, paste0(
    "Inside wlasso0: forming the weighted centred cross-products ",
    "(sumwMatMatCtr) and the lasso on them (lasso_lambda); and the R ",
    "function wlasso() around it; median ms"))
  show(res$path, paste0(
    "Lasso path: median ms; levels = breakpoints (ours, lars) or grid ",
    "points (glmnet); max_diff and kkt over glmnet's grid"))
  if (length(res$notes)) cat(paste0("note: ", res$notes, "\n"), sep = "")
  invisible(res)
}

if (sys.nframe() == 0L) {
  local({
    file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
    source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
  })
  use_sparseindex()
  show_lasso(bench_lasso(quick = "--quick" %in% commandArgs(TRUE)))
}
