# How one whole single-index iteration and OPGlasso grow with n and p, and
# which step of an iteration takes the time.
#
#   Rscript bench/scaling.R [--quick]      (or through bench/run.R)
#
# Grids: n = 250, 500, 1000, 2000 at p = 10, and p = 5, 10, 20, 40, 80 at
# n = 500, on index_data().  At each point, median times of
# - the whole iterations sim_update, plix_update, sMAVE_update and of
#   OPGlasso, through .C as sindex() and opg() call them;
# - their steps, called one by one through .C on the same inputs:
#   kernel weights (uniweight, then colScale of its columns to sum 1), line
#   fits (sim_beta2ab, which sMAVE shares, or plix_beta2ab), normal
#   equations (cal_xwx_xwy) and the solve of the index step (lasso_lambda
#   for plix and sMAVE, the Cholesky solve for sim).
# .C copies every argument it passes, so each step that takes the n x n
# weight matrix pays one copy of it that the whole iteration does not; that
# copy is timed on its own (colScale of an empty matrix with the n x n
# array as argument) and taken off those steps.
# Exponents: the least-squares slope of log time against log n (p fixed)
# and against log p (n fixed), over the grid and between its last two
# points, printed beside the operation counts.

scaling_inputs <- function(n, p, seed = 1L) {
  d <- index_data(n, p, seed)
  X <- d$X; y <- d$y
  set.seed(seed + 100L)
  beta <- d$beta0 + 0.3 * stats::rnorm(p) / sqrt(p)
  beta <- beta / sqrt(sum(beta^2))
  u <- drop(X %*% beta)
  h <- 1.06 * stats::sd(u) * n^(-1 / 5)
  W <- .C("uniweight", n, u, h, 1L, double(as.double(n) * n), PACKAGE = "sparseindex")[[5L]]
  W <- .C("colScale", n, n, W, 1, PACKAGE = "sparseindex")[[3L]]
  ab <- .C("sim_beta2ab", n, 0L, y, u, W, double(n), double(n), PACKAGE = "sparseindex")
  Gc <- .C("cal_xwx_xwy", n, p, y, X, W, ab[[6L]], ab[[7L]], double(p * p), double(p),
           PACKAGE = "sparseindex")
  cmax <- max(abs(Gc[[9L]]))
  tau <- 0.1 * cmax / sum(abs(ab[[7L]]))
  # The plix link step shrinks the slopes; its index step solves the lasso
  # of the normal equations built from them at level tau * sum |b|.
  link_lambda <- tau * sum(abs(beta))
  abp <- .C("plix_beta2ab", n, 0L, y, u, W, link_lambda, double(n), double(n),
            PACKAGE = "sparseindex")
  Gcp <- .C("cal_xwx_xwy", n, p, y, X, W, abp[[7L]], abp[[8L]], double(p * p), double(p),
            PACKAGE = "sparseindex")
  list(n = n, p = p, X = X, y = y, beta = beta, u = u, h = h, W = W,
       a = ab[[6L]], b = ab[[7L]], G = Gc[[8L]], c = Gc[[9L]],
       lambda = 0.1 * cmax, tau = tau, link_lambda = link_lambda,
       G_plix = Gcp[[8L]], c_plix = Gcp[[9L]],
       plix_level = tau * sum(abs(abp[[8L]])),
       opg_h = (4 / (p + 2))^(1 / (p + 4)) * n^(-1 / (p + 4)),
       opg_lambda = 0.01 * stats::sd(y))
}

scaling_calls <- function(s) {
  n <- s$n; p <- s$p; X <- s$X; y <- s$y; W <- s$W; u <- s$u
  eps <- 2^-52
  C <- function(...) .C(..., PACKAGE = "sparseindex")
  list(
    sim_update = function() C("sim_update", n, p, y, X, s$h, s$beta, 1L, double(n),
                              double(n), double(p)),
    plix_update = function() C("plix_update", n, p, y, X, s$h, s$tau, s$beta, 1L,
                               double(n), double(n), double(p)),
    sMAVE_update = function() C("sMAVE_update", n, p, y, X, s$h, s$lambda, s$beta, 1L,
                                double(n), double(n), double(p)),
    OPGlasso = function() C("OPGlasso", n, p, y, X, s$opg_h, s$opg_lambda,
                            double(as.double(p) * n)),
    copy_W = function() C("colScale", 0L, 0L, W, 1),
    uniweight = function() C("uniweight", n, u, s$h, 1L, W),
    colScale = function() C("colScale", n, n, W, 1),
    sim_beta2ab = function() C("sim_beta2ab", n, 0L, y, u, W, double(n), double(n)),
    plix_beta2ab = function() C("plix_beta2ab", n, 0L, y, u, W, s$link_lambda,
                                double(n), double(n)),
    cal_xwx_xwy = function() C("cal_xwx_xwy", n, p, y, X, W, s$a, s$b, double(p * p),
                               double(p)),
    lasso_smave = function() C("lasso_lambda", p, s$G, s$c, s$lambda, eps, double(p)),
    lasso_plix = function() C("lasso_lambda", p, s$G_plix, s$c_plix, s$plix_level, eps,
                              double(p)),
    solve = function() C("solve", p, 1L, s$G, s$c)
  )
}

# The steps that take the n x n weight matrix as an argument.
with_W <- c("uniweight", "colScale", "sim_beta2ab", "plix_beta2ab", "cal_xwx_xwy")

time_point <- function(n, p, budget) {
  s <- scaling_inputs(n, p)
  calls <- scaling_calls(s)
  t <- vapply(calls, function(f)
    time_call(f, reps = 5L, budget = budget, min_reps = 3L)[[1L]], double(1))
  t[with_W] <- pmax(t[with_W] - t[["copy_W"]], 0)
  t
}

bench_scaling <- function(quick = FALSE) {
  n_grid <- if (quick) c(200L, 400L) else c(250L, 500L, 1000L, 2000L)
  p_grid <- if (quick) c(5L, 10L, 20L) else c(5L, 10L, 20L, 40L, 80L)
  n_at <- if (quick) 200L else 500L
  p_at <- 10L
  budget <- if (quick) 0.2 else 0.6
  cache <- list()
  point <- function(n, p) {
    key <- paste(n, p)
    if (is.null(cache[[key]])) cache[[key]] <<- time_point(n, p, budget)
    cache[[key]]
  }
  by_n <- t(vapply(n_grid, function(n) point(n, p_at), double(13L)))
  by_p <- t(vapply(p_grid, function(p) point(n_at, p), double(13L)))
  cols <- names(point(n_grid[1L], p_at))
  colnames(by_n) <- colnames(by_p) <- cols
  slope <- function(x, t) {
    ok <- t > 0
    if (sum(ok) < 2L) return(NA_real_)
    unname(stats::coef(stats::lm(log(t[ok]) ~ log(x[ok])))[2L])
  }
  routines <- setdiff(cols, "copy_W")
  expected <- list(
    sim_update = c("2", "2 (n^2 p^2), 1 (n^2 p + n p^2)"),
    plix_update = c("2", "2 (n^2 p^2), 1 (n^2 p + n p^2)"),
    sMAVE_update = c("2", "2 (n^2 p^2), 1 (n^2 p + n p^2)"),
    OPGlasso = c("2 (n fits of n p^2)", "2 (+ p^3 lasso per fit)"),
    uniweight = c("2", "0"),
    colScale = c("2", "0"),
    sim_beta2ab = c("2", "0"),
    plix_beta2ab = c("2", "0"),
    cal_xwx_xwy = c("2", "2 (n^2 p^2), 1 (n^2 p + n p^2)"),
    lasso_smave = c("0", "~3 (p^3-ish)"),
    lasso_plix = c("0", "~3 (p^3-ish)"),
    solve = c("0", "3"))
  # The slope over the whole grid, and between its last two points, where
  # the leading term dominates the per-call and per-pair overheads.
  top <- function(x, t) { k <- length(x); slope(x[c(k - 1L, k)], t[c(k - 1L, k)]) }
  exps <- do.call(rbind, lapply(routines, function(r) data.frame(
    routine = r,
    n_all = slope(n_grid, by_n[, r]), n_top = top(n_grid, by_n[, r]),
    n_expected = expected[[r]][1L],
    p_all = slope(p_grid, by_p[, r]), p_top = top(p_grid, by_p[, r]),
    p_expected = expected[[r]][2L])))

  # Shares of the steps in each iteration, at the largest n, at the largest
  # p, and at n = 2000, p = 50.
  steps <- list(
    sim_update = c(kernel = "uniweight+colScale", lines = "sim_beta2ab",
                   normal = "cal_xwx_xwy", solve = "solve"),
    plix_update = c(kernel = "uniweight+colScale", lines = "plix_beta2ab",
                    normal = "cal_xwx_xwy", solve = "lasso_plix"),
    sMAVE_update = c(kernel = "uniweight+colScale", lines = "sim_beta2ab",
                     normal = "cal_xwx_xwy", solve = "lasso_smave"))
  share_rows <- list()
  # Also the size at which one iteration should take well under a second.
  wheres <- list(list(t = by_n[length(n_grid), ], n = max(n_grid), p = p_at),
                 list(t = by_p[length(p_grid), ], n = n_at, p = max(p_grid)))
  if (!quick) wheres <- c(wheres, list(list(t = point(2000L, 50L), n = 2000L, p = 50L)))
  for (where in wheres) {
    tt <- where$t
    for (r in names(steps)) {
      parts <- vapply(steps[[r]], function(k)
        sum(tt[strsplit(k, "+", fixed = TRUE)[[1L]]]), double(1))
      share_rows[[length(share_rows) + 1L]] <- data.frame(
        routine = r, n = where$n, p = where$p, whole_ms = 1000 * tt[[r]],
        parts_ms = 1000 * sum(parts),
        kernel_pct = 100 * parts[["kernel"]] / sum(parts),
        lines_pct = 100 * parts[["lines"]] / sum(parts),
        normal_pct = 100 * parts[["normal"]] / sum(parts),
        solve_pct = 100 * parts[["solve"]] / sum(parts))
    }
  }
  ms <- function(m, grid, name) {
    df <- as.data.frame(1000 * m[, c("sim_update", "plix_update", "sMAVE_update",
                                     "OPGlasso", "uniweight", "colScale", "sim_beta2ab",
                                     "plix_beta2ab", "cal_xwx_xwy", "lasso_smave",
                                     "lasso_plix", "solve", "copy_W"), drop = FALSE])
    cbind(stats::setNames(data.frame(grid), name), df)
  }
  list(by_n = cbind(p = p_at, ms(by_n, n_grid, "n")),
       by_p = cbind(n = n_at, ms(by_p, p_grid, "p")),
       exponents = exps, shares = do.call(rbind, share_rows))
}

show_scaling <- function(res) {
  old <- options(width = 200L)
  on.exit(options(old))
  show(res$by_n, "Iterations and their steps as n grows: median ms (steps without the .C copy of W)")
  show(res$by_p, "Iterations and their steps as p grows: median ms")
  show(res$exponents, paste0(
    "Measured exponents: log-log slope of time against n (p = ", res$by_n$p[1L],
    ") and p (n = ", res$by_p$n[1L], "), over the grid (all) and its last two ",
    "points (top), beside the operation counts"), 2L)
  show(res$shares, paste0(
    "Share of each step in one iteration (%): kernel weights, line fits, ",
    "normal equations, lasso or Cholesky solve; parts_ms = their sum"), 3L)
  invisible(res)
}

if (sys.nframe() == 0L) {
  local({
    file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
    source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
  })
  use_sparseindex()
  show_scaling(bench_scaling(quick = "--quick" %in% commandArgs(TRUE)))
}
