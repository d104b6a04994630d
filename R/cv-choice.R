# The choice of a cross-validation: the min and one-standard-error points
# of the grid, the robust 1se rule, the warnings at the grid's edge, and
# the final fits at the chosen points.

# The choice among usable grid points whose error is at most `limit`: the
# largest penalty, and among those the largest bandwidth.
choose_point <- function(cvm, usable, limit) {
  ok <- which(usable & !is.na(cvm) & cvm <= limit, arr.ind = TRUE)
  pen <- min(ok[, 1L])
  j <- max(ok[ok[, 1L] == pen, 2L])
  c(row = pen, col = j)
}

# The one-standard-error choice on errors that no single observation can
# dominate.  Squared errors are skewed, and one observation far from the
# fit can make the standard error of their mean as large as the mean
# itself (an exponential link: 777 +- 777, the constant model's 889 within
# it), when every other observation tells the fits apart clearly.  The
# rule therefore compares winsorised errors: at every point the squared
# errors above their weighted 95% quantile are set to it (the mean of the
# rest, with the largest few counted at the quantile), with the standard
# error of that mean; the limit is the min choice's winsorised error plus
# its standard error.  A point is eligible when its winsorised error is
# within the limit, its raw error at most twice the min choice's, and it
# is not the constant model while the min choice explains more than half
# of the constant model's (winsorised) error.  Among the eligible points
# choose_1se_point() prefers the sparser direction, then the smoother link.
# `e2` holds per bandwidth the errors by observation (n x penalties).
robust_1se <- function(cvm, usable, best, e2, w, nzero) {
  wz <- wse <- matrix(NA_real_, nrow(cvm), ncol(cvm))
  for (j in seq_len(ncol(cvm))) {
    E <- e2[[j]]
    if (is.null(E)) next
    for (k in seq_len(nrow(cvm))) {
      if (!is.finite(cvm[k, j])) {
        wz[k, j] <- cvm[k, j]
        next
      }
      v <- E[, k]
      ok <- is.finite(v) & w > 0
      e <- weighted_error(pmin(v, weighted_quantile(v[ok], w[ok], 0.95)), w)
      wz[k, j] <- e$cvm
      wse[k, j] <- e$cvsd
    }
  }
  b <- cbind(best[[1L]], best[[2L]])
  if (!is.finite(wz[b])) return(best)
  limit <- wz[b] + (if (is.finite(wse[b])) wse[b] else 0)
  ok <- usable & is.finite(wz) & !is.na(cvm) & cvm <= 2 * cvm[b]
  zero <- !is.na(nzero) & nzero == 0L
  zb <- which(zero[, best[[2L]]])
  if (length(zb) && is.finite(wz[zb[1L], best[[2L]]]) &&
      wz[b] < 0.5 * wz[zb[1L], best[[2L]]])
    ok[zero] <- FALSE
  ok[b] <- TRUE
  choose_1se_point(wz, ok, limit, best, e2, w)
}

# The weighted p-quantile of v: the smallest value whose share of the
# weight at or below it reaches p.
weighted_quantile <- function(v, w, p) {
  if (!length(v)) return(Inf)
  o <- order(v)
  cw <- cumsum(w[o]) / sum(w)
  v[o][which(cw >= p - 1e-12)[1L]]
}

# The one-standard-error choice, which prefers among the equals of the min
# choice the sparser direction, then the smoother link.  First the penalty,
# as glmnet's rule, at the bandwidth of the min choice: the largest whose
# error is at most `limit`, the smallest error plus its standard error.
# Then the bandwidth at that penalty: the largest one above the min
# choice's whose error is also within the limit and not worse than the
# first step's by more than one standard error of their difference,
# observation by observation (a paired comparison: the errors of one
# observation at two bandwidths are strongly dependent, and the standard
# error of either alone would count as equal links that the data tell
# apart).  `e2` holds per bandwidth the matrix of errors by observation and
# penalty, `w` the weights.  At the largest bandwidths the link is nearly a
# line, so on small samples the rule falls back to a nearly linear, sparse
# index when the data support nothing more.
choose_1se_point <- function(cvm, usable, limit, best, e2, w) {
  ok <- usable & !is.na(cvm)
  j0 <- best[[2L]]
  i <- choose_point(cvm[, j0, drop = FALSE], ok[, j0, drop = FALSE], limit)[[1L]]
  J <- j0
  base <- e2[[j0]]
  if (is.null(base)) return(c(row = i, col = J))
  for (j in seq_len(ncol(cvm))[-seq_len(j0)]) {
    if (!ok[i, j] || cvm[i, j] > limit || is.null(e2[[j]])) next
    dd <- e2[[j]][, i] - base[, i]
    # An observation the candidate cannot predict (an infinite error where
    # its fit interpolates) rules it out.
    if (any(is.infinite(dd) & w > 0)) next
    d <- weighted_error(dd, w)
    if (is.finite(d$cvm) && d$cvm <= (if (is.finite(d$cvsd)) d$cvsd else 0)) J <- j
  }
  c(row = i, col = J)
}

# Whether bandwidth h makes the link of an index of spread sd_u nearly a
# line: the kernel weights of two points two spreads apart (most of the
# data) are within 12% of each other, so that every local line is nearly
# the one global line.  Beyond it a larger bandwidth changes little.
nearly_linear <- function(h, sd_u) is.finite(sd_u) && sd_u > 0 && h >= 4 * sd_u

# A warning when the min choice lies on the edge of its grid: at the
# smallest or largest bandwidth (unless the largest makes the link nearly
# a line, the linear end beyond which the fit does not change), or at the
# smallest penalty.  sd_u is the spread of the index of the unpenalised
# direction.
edge_warning <- function(best, penalty, h, method, sd_u = NA_real_, p = 1L,
                         n = Inf, dense_cut = FALSE) {
  edges <- character()
  if (length(h) > 1L && best[2L] == 1L)
    edges <- c(edges, paste0("the smallest bandwidth (h = ", signif(h[1L], 3), ")"))
  if (length(h) > 1L && best[2L] == length(h) &&
      !nearly_linear(h[length(h)], sd_u))
    edges <- c(edges, paste0("the largest bandwidth (h = ", signif(h[length(h)], 3), ")"))
  # The default penalty grid ends at a fraction 1e-3, where the fit is
  # practically unpenalised; a choice there is on the edge only of a grid
  # that stops short of that, or when p >= n - 1, where the unpenalised
  # fit is not determined and smaller penalties give other fits.
  # A grid cut where the fits grew dense ends there by design (the
  # selection warning speaks of a dense choice).
  if (method != "sim" && length(penalty) > 1L && best[1L] == length(penalty) &&
      !dense_cut && (penalty[length(penalty)] > 2e-3 || p >= n - 1L))
    edges <- c(edges, paste0("the smallest penalty (", signif(penalty[length(penalty)], 3), ")"))
  if (length(edges))
    warning("cv.sindex: the min choice lies on the edge of the grid, at ",
            paste(edges, collapse = " and "), "; the best point may lie ",
            "beyond it: widen the grid (`h`, `h_mult` or `penalty`)",
            call. = FALSE)
}

# The "sindex" fit at grid point (hv, pv) of a cross-validation, built from
# the path of its bandwidth: the relaxed direction at the penalty, finished
# as sindex() finishes a fit.
cv_point_fit <- function(out, hv, pv, call, formula = FALSE, mf_info = NULL) {
  j <- match(hv, out$h)
  k <- match(pv, out$penalty)
  r <- out$paths[[j]]
  if (is.null(r$relaxed))
    stop_arg("cv.sindex: the fit at h = ", signif(hv, 4), " failed: ",
             out$message[k, j])
  prob <- out$prob
  prob$h <- hv
  prob$omega <- r$omega
  fr <- list(beta = r$relaxed[, k], converged = r$info$converged[k],
             iterations = r$info$iterations[k], change = r$info$change[k],
             zero = r$info$zero[k], damped = r$info$damped[k])
  # The path of the default design was walked at the tolerance of a
  # choice; the fit chosen is finished at `tol` from its direction there.
  if (identical(out$bandwidth, "fit") && !isTRUE(fr$zero)) {
    lev <- pv * r$level_max
    b <- tryCatch(fit_level(prob, lev, r$beta[, k]),
                  sparseindex_error = function(e) NULL)
    if (!is.null(b) && !isTRUE(b$zero)) {
      rb <- if (isTRUE(out$control$relax)) relaxed_fit(prob, b$beta) else b
      fr <- list(beta = rb$beta, converged = b$converged && rb$converged,
                 iterations = b$iterations, change = b$change, zero = FALSE,
                 damped = isTRUE(b$damped) || isTRUE(rb$damped))
      r$beta[, k] <- b$beta
      r$relaxed[, k] <- rb$beta
    }
  }
  res <- list(prob = prob, path = if (out$method != "sim") list(
    fraction = out$penalty, level = out$penalty * r$level_max, beta = r$beta,
    relaxed = r$relaxed, info = r$info, cvm = out$cvm[, j], cvsd = out$cvsd[, j],
    chosen = k, level_max = r$level_max, omega = r$omega))
  # The estimator of the grid's fits, made on all rows: a bootstrap of this
  # fit refits the same one.
  control <- out$control
  control$tune_rows <- Inf
  fit <- suppressMessages(finish_fit(fr, prob, out$problem, out$base, res,
                                     fit_call(call, out$method, hv, pv, formula),
                                     out$method, penalty = pv,
                                     weights = out$fit_args$dots$weights,
                                     control = control))
  fit$robustness <- out$robustness
  if (!is.null(mf_info)) fit[names(mf_info)] <- mf_info
  fit
}

# Adds the fits at the two choices, built from the paths of the grid.  Their
# directions are oriented by the rule of sindex(); when the link cannot fix
# the sign of the 1se fit, it follows the min fit's.
final_fits <- function(out, call, formula, mf_info = NULL) {
  out$formula <- formula
  out$mf_info <- mf_info
  out$fit <- cv_point_fit(out, out$h.min, out$penalty.min, call, formula, mf_info)
  out$fit.1se <- if (out$h.1se == out$h.min && out$penalty.1se == out$penalty.min)
    out$fit else {
      f1 <- cv_point_fit(out, out$h.1se, out$penalty.1se, call, formula, mf_info)
      if (sum(f1$beta * out$fit$beta) < 0 && link_sign_weak(f1)) f1 <- flip_fit(f1)
      f1
    }
  # The problem's predictors are those of `problem`; keep one copy.
  out$prob$x <- NULL
  out
}

# Whether the link of a fit leaves its sign to the tie-break rule.
link_sign_weak <- function(fit) {
  s <- fit$slope[is.finite(fit$slope)]
  !(sum(abs(s)) > 0 && abs(sum(s)) > 0.1 * sum(abs(s)))
}

flip_fit <- function(fit) {
  fit$beta <- -fit$beta
  fit$coefficients <- -fit$coefficients
  fit$index <- -fit$index
  fit$slope <- -fit$slope
  fit
}
