# The folds of a cross-validation: the jobs that walk each bandwidth's
# penalty path on every fold, the folds' starts and penalty weights, and
# the default design's paths at the fit's bandwidth.

# The paths and errors at bandwidth h[j]: the unpenalised fit at h from the
# common start, the penalty scale and the path along the penalty fractions;
# then the leave-one-out errors of the link of every fit, or the errors of
# the fits to the other folds, which walk the same absolute levels (scaled
# by their share of the weight, since the sums of the normal equations grow
# with it) from their own unpenalised fit, started from fold_starts().  Runs on the workers of a
# parallel backend, so it keeps errors and warnings as text.
cv_h_job <- function(j, job) {
  prob <- job$prob
  prob$h <- job$h[j]
  prob$workspace <- engine_workspace(prob)
  on.exit(engine_workspace_free(prob$workspace), add = TRUE)
  K <- length(job$penalty)
  out <- list(cvm = rep(NA_real_, K), cvsd = rep(NA_real_, K),
              nfinite = rep(0L, K), nzero = rep(NA_integer_, K),
              status = rep("failed", K), message = rep("", K), beta = NULL,
              info = NULL, level_max = NA_real_, omega = NULL, h = prob$h)
  where <- function(f = NULL) paste0("h = ", signif(prob$h, 4),
                                     if (!is.null(f)) paste0(", fold ", f))
  r <- if (!is.null(job$full)) job$full[[j]] else
    tryCatch(quiet(cv_path(prob, job$start, job$penalty, job$adaptive,
                           job$relax)),
             error = function(e) e)
  if (inherits(r, "error")) {
    out$message[] <- paste0(where(), ": ", conditionMessage(r))
    return(out)
  }
  out[c("beta", "relaxed", "info", "level_max", "omega")] <-
    r[c("beta", "relaxed", "info", "level_max", "omega")]
  out$nzero <- as.integer(colSums(r$relaxed != 0))
  ok <- r$info$converged
  out$status <- ifelse(ok, "ok", "unconverged")
  out$message <- ifelse(ok, "", paste0(where(), ": the fit did not converge"))
  if (is.null(job$foldid)) {
    loo <- path_loo(r$prob, r$relaxed, error = joint_loo)
    for (k in seq_len(K)) {
      e <- loo[[k]]
      out$cvm[k] <- e$cvm
      out$cvsd[k] <- e$cvsd
      out$nfinite[k] <- e$nfinite
    }
    out$e2 <- vapply(loo, `[[`, double(nrow(prob$x)), "e2")
    return(out)
  }
  n <- nrow(prob$x)
  E2 <- matrix(NA_real_, n, K)
  for (f in unique(job$foldid)) {
    test <- job$foldid == f
    # The fold's problem is the job's, with unit penalty weights: the
    # adaptive weights of the full path were fitted to every row, and the
    # fold finds its own.
    sub <- prob
    sub$x <- prob$x[!test, , drop = FALSE]
    sub$y <- prob$y[!test]
    sub$w <- prob$w[!test]
    # The fits of a fold serve only its predictions: a direction to 1e-3
    # changes them by far less than their error.
    sub$tol <- max(prob$tol, ctl(prob)$fold_tol)
    share <- sum(sub$w) / sum(prob$w)
    # Each fold walks from its own unpenalised fit, from a start found on
    # its own rows: the unpenalised fit to all rows has fitted the held-out
    # fold too, and when p >= n it interpolates it, so that a fold's dense
    # fits started there would predict it far better than any fit of its own.
    fs <- job$fold_pre[[as.character(f)]] %||% job$fold_start[[as.character(f)]]
    rf <- if (inherits(fs, "error")) fs else
      tryCatch(quiet(cv_path(sub, fs, job$penalty, job$adaptive,
                             job$relax, levels = r$levels * share,
                             level_max = r$level_max * share,
                             h_base = job$h_base)),
               error = function(e) e)
    if (inherits(rf, "error")) {
      bad <- out$status != "failed"
      out$status[] <- "failed"
      out$message[bad] <- paste0(where(f), ": ", conditionMessage(rf))
      next
    }
    unconv <- !rf$info$converged & out$status == "ok"
    out$status[unconv] <- "unconverged"
    out$message[unconv] <- paste0(where(f), ": the fit did not converge")
    for (k in seq_len(K)) {
      b <- rf$relaxed[, k]
      E2[test, k] <- (prob$y[test] - predict_index(rf$prob, b,
                       prob$x[test, , drop = FALSE]))^2
    }
  }
  for (k in seq_len(K)) {
    e <- weighted_error(E2[, k], prob$w)
    out$cvm[k] <- e$cvm
    out$cvsd[k] <- e$cvsd
    out$nfinite[k] <- e$nfinite
  }
  out$e2 <- E2
  out
}

# The path that the folds of the default design score: the one that a
# default sindex() fit walks, at the bandwidth it settles on.  That
# bandwidth is chosen on all rows by leave-one-out errors, first for the
# unpenalised direction and then for the support selected (base_fit(),
# penalised_fit() and shared_bandwidth()); the leave-one-out errors of a
# smoother are nearly unbiased for its prediction error at a fixed
# direction, and only the penalty, which decides what the direction keeps
# and is where those errors are optimistic, is left to the folds.  The
# folds then walk one path each, not one per bandwidth of a grid.  Given
# penalty fractions other than the default path's are walked at that
# bandwidth, from the same unpenalised direction.  The directions are those
# of the walk, at the tolerance of a choice; the fits chosen are finished
# at `tol` (cv_point_fit()).
#
# With at least half as many candidates as observations the path is cut
# after its first fit with more than min(n, p) / 2 variables (as glmnet
# stops its path at `dfmax`): beyond it the direction has enough free
# coefficients to fit the noise, the fits there are never the ones to keep
# (sindex() warns when it chooses one), and walking the folds' paths down
# to dense fits is most of the cost of a cross-validation at p >= n.
# `fit`, a default fit already made on these rows (fit_path()), is reused
# rather than made again.  Returns the paths (one or two, in the form of
# cv_path(), each with its problem), their bandwidths and the number of
# levels kept.
auto_path <- function(prob, base, penalty, control, given_penalty,
                      fit = NULL, linear_mult = 32) {
  beta_u <- base$fit$beta
  sel <- fit_path(prob, fit)
  if (is.null(sel)) {
    q <- prob
    q$h <- base$h
    sel <- penalised_fit(q, beta_u, NULL, control$adaptive, control$relax,
                         h_free = TRUE)
  }
  pq <- sel$prob
  path <- sel$path
  # A path at another bandwidth keeps the penalty weights found at the
  # fit's (as the folds do, fold_weights_job()).
  walk <- function(h) {
    q <- pq
    q$h <- h
    b0 <- beta_u * (pq$omega > 0)
    wp <- path_fits(q, if (any(b0 != 0)) unit(b0) else beta_u, penalty, FALSE,
                    control$relax, walk_tol = control$choice_tol)
    list(beta = wp$beta, relaxed = wp$relaxed, info = wp$info,
         level_max = wp$level_max, omega = wp$omega, levels = wp$levels,
         prob = wp$prob)
  }
  r <- if (given_penalty && !isTRUE(all.equal(penalty, path$fraction))) walk(pq$h)
  else list(beta = path$beta, relaxed = path$relaxed, info = path$info,
            level_max = path$level_max, omega = path$omega, levels = path$level,
            prob = pq)
  paths <- list(r)
  h_lin <- linear_mult * base$h
  if (h_lin > pq$h && linear_contender(pq, sel$fit, r, h_lin)) {
    lin <- tryCatch(walk(h_lin), sparseindex_error = function(e) NULL)
    if (!is.null(lin)) paths[[2L]] <- lin
  }
  K <- length(penalty)
  nobs <- sum(prob$w > 0)
  p <- ncol(prob$x)
  cut <- K
  if (2 * p >= nobs) {
    first_dense <- function(r) {
      over <- which(colSums(r$relaxed != 0) > min(nobs, p) / 2)
      if (length(over)) over[1L] else K
    }
    cut <- max(min(vapply(paths, first_dense, 1L)), min(2L, K))
  }
  paths <- lapply(paths, function(r) {
    r$base <- beta_u
    if (cut < K) {
      keep <- seq_len(cut)
      r$beta <- r$beta[, keep, drop = FALSE]
      r$relaxed <- r$relaxed[, keep, drop = FALSE]
      r$info <- r$info[keep, , drop = FALSE]
      r$levels <- r$levels[keep]
    }
    r
  })
  paths <- lapply(paths, function(r) {
    r$prob$workspace <- NULL
    r
  })
  list(paths = paths, h = vapply(paths, function(r) r$prob$h, 0), cut = cut)
}

# The path of a default sindex() fit already made on these rows at these
# weights (the robust fit of the cross-validation, whose last pass is the
# least-squares fit without its gross errors), in the form penalised_fit()
# returns; NULL when there is none to reuse: no fit, a fit tuned on a
# subsample, or one whose path was walked at another bandwidth.
fit_path <- function(prob, fit) {
  if (is.null(fit) || is.null(fit$path) || !is.null(fit$tuning) ||
      nrow(fit$x) != nrow(prob$x) || !isTRUE(fit$path$h == fit$h) ||
      !identical(fit$method, prob$method))
    return(NULL)
  pq <- prob
  pq$h <- fit$h
  pq$omega <- unname(fit$path$omega)
  list(prob = pq, path = fit$path,
       fit = list(beta = unname(fit$beta), zero = isTRUE(fit$zero)))
}

# Whether the nearly linear end of the bandwidths, h_lin (32 times the
# unpenalised fit's bandwidth, where the local lines are nearly one line),
# joins the bandwidth of the default fit in the folds.  The leave-one-out
# choice of a bandwidth is noisy on small samples, and on some (UScrime's
# 38-row folds) the default fit settles on a small bandwidth, or the
# constant model, where a nearly linear index on a few variables predicts
# far better; the folds then compare the two.  Where the data show a
# curved link clearly, the linear end is left out: every support of the
# path (up to ten, none larger than both the fit and min(n, p) / 2),
# refitted without penalty at h_lin, has a leave-one-out error (charging
# for the direction) above the fit's by more than two standard errors of
# the paired differences, observation by observation.  The fit's support
# is asked first, then the path's others: on 25 rows the fit may keep 10 variables
# at a small bandwidth where a linear index on two predicts better.  A
# constant model always asks.
linear_contender <- function(prob, fit, path, h_lin, max_supports = 10L) {
  if (is.null(fit) || isTRUE(fit$zero) || all(fit$beta == 0)) return(TRUE)
  e0 <- joint_loo(prob, fit$beta)
  # The refits serve a comparison of errors: to 1e-3 is enough.
  q <- loose(prob, ctl(prob)$fold_tol)
  q$h <- h_lin
  B <- cbind(fit$beta, path$relaxed)
  nz <- colSums(B != 0)
  keep <- nz > 0 & nz <= max(nz[1L], min(sum(prob$w > 0), nrow(B)) / 2)
  keys <- apply(B != 0, 2L, function(s) paste(which(s), collapse = ","))
  cols <- which(keep & !duplicated(keys))
  if (length(cols) > max_supports)
    cols <- cols[unique(round(seq(1, length(cols), length.out = max_supports)))]
  for (k in cols) {
    rl <- tryCatch(relaxed_fit(q, B[, k]),
                   sparseindex_error = function(e) NULL)
    if (is.null(rl) || isTRUE(rl$zero)) next
    d <- weighted_error(joint_loo(q, rl$beta)$e2 - e0$e2, prob$w)
    if (!(is.finite(d$cvm) && is.finite(d$cvsd) && d$cvm > 2 * d$cvsd))
      return(TRUE)
  }
  FALSE
}

# The start of every fold's path: the user's `init` (fitted to no data), or
# the unpenalised direction fitted to the fold's training rows alone from
# the usual candidate starts, at the bandwidth h0 of the full data's
# unpenalised fit.  A fold whose start cannot be found keeps the error,
# and its grid points fail with its message.  NULL for leave-one-out.
fold_starts <- function(prob, foldid, init, h0, raced_only = FALSE) {
  if (is.null(foldid)) return(NULL)
  folds <- unique(foldid)
  out <- lapply(folds, function(f) {
    if (!is.null(init)) return(init)
    keep <- foldid != f
    sub <- prob
    sub$x <- prob$x[keep, , drop = FALSE]
    sub$y <- prob$y[keep]
    sub$w <- prob$w[keep]
    # The race among the candidate starts picks the basin of the criterion
    # (with an even link the candidates can lead to different fits: taking
    # the kind that won on all rows without a race on the fold's rows left
    # the folds of a u^2 design in a poor basin).  The default design then
    # converges the winner once, at h0, for every bandwidth it walks
    # (fold_weights_job()), so the race's winner is finished here with one
    # iteration only; a grid's folds start every bandwidth from the winner
    # finished at h0.
    if (raced_only) sub$maxit <- 1L
    tryCatch(quiet(base_fit(sub, NULL, h0))$fit$beta, error = function(e) e)
  })
  names(out) <- as.character(folds)
  out
}

# The unpenalised fit and the adaptive penalty weights of fold i of the
# default design, found once and used at every bandwidth the fold walks:
# the unpenalised direction at the bandwidth h_base of the full data's (as
# base_fit() fits it there), and the weights from the first lasso path at
# the default fit's bandwidth (job$h[1]), as the full data's path finds
# them.  The path at the nearly linear bandwidth keeps these weights, as
# the full data's path there keeps the full data's, so that the folds
# refit the estimator of the full data; the first path, down to dense fits
# when p >= n, is the costly part of a fold's work.  With adaptive = FALSE
# the weights are all 1.  Runs on the workers of a parallel backend.
fold_weights_job <- function(i, job) {
  f <- job$folds[i]
  fs <- job$fold_start[[as.character(f)]]
  if (inherits(fs, "error")) return(fs)
  test <- job$foldid == f
  sub <- job$prob
  sub$x <- sub$x[!test, , drop = FALSE]
  sub$y <- sub$y[!test]
  sub$w <- sub$w[!test]
  sub$tol <- max(sub$tol, ctl(sub)$fold_tol)
  sub$workspace <- engine_workspace(sub)
  on.exit(engine_workspace_free(sub$workspace), add = TRUE)
  tryCatch(quiet({
    bp <- sub
    bp$h <- job$h_base
    bp$method <- if (ncol(sub$x) < nrow(sub$x) - 1L) "sim" else "smave"
    lev0 <- if (bp$method == "sim") 0 else 1e-2 * zero_level(bp, fs)
    b <- fit_level(bp, lev0, fs)
    if (b$zero) stop_arg("the unpenalised direction is zero")
    out <- list(beta_u = b$beta, omega = rep(1, ncol(sub$x)), beta_w = b$beta)
    if (job$adaptive) {
      q <- sub
      q$h <- job$h[1L]
      aw <- adaptive_weights(q, b$beta)
      out$omega <- aw$omega
      out$beta_w <- aw$beta
    }
    out
  }), error = function(e) e)
}

# Evaluates an expression with its warnings muffled (cross-validation
# reports convergence through the status of each grid point).
quiet <- function(expr) withCallingHandlers(expr, warning = function(w)
  invokeRestart("muffleWarning"))

# The path of one problem at its bandwidth: the unpenalised fit from
# `start`, then for the sparse methods the fits along the penalty fractions
# (or at the given absolute levels) as sindex() walks them, with adaptive
# weights and relaxed refits.  Returns the directions (beta penalised,
# relaxed refitted), the per-level information, the levels and the problem
# with its weights.
cv_path <- function(prob, start, penalty, adaptive, relax = TRUE, levels = NULL,
                    level_max = Inf, walk_tol = prob$tol, h_base = NULL) {
  if (is.list(start)) {
    # Prepared by fold_weights_job(): the unpenalised direction and the penalty
    # weights, found once for every bandwidth the fold walks.
    prob$omega <- start$omega
    wp <- path_fits(prob, start$beta_w, penalty, FALSE, relax, levels = levels,
                    level_max = level_max, walk_tol = walk_tol)
    return(list(beta = wp$beta, relaxed = wp$relaxed, info = wp$info,
                level_max = wp$level_max, omega = wp$omega, prob = wp$prob,
                levels = wp$levels, base = start$beta_u))
  }
  base_prob <- prob
  if (!is.null(h_base)) base_prob$h <- h_base
  base_prob$method <- if (ncol(prob$x) < nrow(prob$x) - 1L) "sim" else "smave"
  base_prob$omega <- rep(1, ncol(prob$x))
  lev0 <- if (base_prob$method == "sim") 0 else 1e-2 * zero_level(base_prob, start)
  b <- fit_level(base_prob, lev0, start)
  if (b$zero) stop_arg("the unpenalised direction is zero")
  if (prob$method == "sim") {
    info <- data.frame(zero = FALSE, converged = b$converged,
                       iterations = b$iterations, change = b$change,
                       crit = b$crit, damped = isTRUE(b$damped))
    return(list(beta = matrix(b$beta), relaxed = matrix(b$beta), info = info,
                level_max = NA_real_, omega = prob$omega, prob = prob,
                levels = 0, base = b$beta))
  }
  wp <- path_fits(prob, b$beta, penalty, adaptive, relax, levels = levels,
                  level_max = level_max, walk_tol = walk_tol)
  list(beta = wp$beta, relaxed = wp$relaxed, info = wp$info,
       level_max = wp$level_max, omega = wp$omega, prob = wp$prob,
       levels = wp$levels, base = b$beta)
}

# The link of a fit (direction b on problem prob) at new standardised
# predictors xnew, on the standardised response; the zero direction
# predicts the weighted mean.
predict_index <- function(prob, b, xnew) {
  if (all(b == 0)) return(rep(sum(prob$w * prob$y) / sum(prob$w), nrow(xnew)))
  u <- drop(prob$x %*% b)
  link_at(u, prob$y, prob$w, prob$h, drop(xnew %*% b), engine = prob$engine,
          workspace = prob$workspace)$level
}

# The record of a bandwidth whose job stopped outside its own checks.
failed_h_job <- function(job, j, error) {
  K <- length(job$penalty)
  list(cvm = rep(NA_real_, K), cvsd = rep(NA_real_, K), nfinite = rep(0L, K),
       nzero = rep(NA_integer_, K), status = rep("failed", K),
       message = rep(paste0("h = ", signif(job$h[j], 4), ": ",
                            error %||% "the job failed"), K),
       beta = NULL, relaxed = NULL, info = NULL, level_max = NA_real_,
       omega = NULL, h = job$h[j])
}

# Stops when every grid point failed; warns about failed and unconverged
# grid points (they are never chosen) and observations left out of the
# errors.
report_grid_conditions <- function(status, message, nfinite, n) {
  failed <- status == "failed"
  if (all(failed))
    stop_arg("cv.sindex: every fit of the grid failed; ", message[1L])
  if (any(failed))
    warning("cv.sindex: ", sum(failed), " of ", length(status), " grid points ",
            "failed and are not chosen; first at ", message[failed][1L],
            call. = FALSE)
  short <- !failed & nfinite < n & nfinite > 0
  if (any(short))
    warning("cv.sindex: at ", sum(short), " grid point(s) some predictions ",
            "are not finite (kernel weights underflow); up to ",
            n - min(nfinite[short]), " of ", n,
            " observations are left out of the error", call. = FALSE)
}
