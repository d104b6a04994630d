# Robust fitting: the observations whose residuals are gross errors are
# given weight 0 and the model refitted, a few rounds over, as
# loess(family = "symmetric") and lowess() reweight theirs (Cleveland,
# 1979).
#
# A least-squares criterion lets one gross error decide the direction: a
# residual of 25 noise standard deviations carries the weight of 600
# ordinary ones, and the direction that moves that observation to an end
# of the index, where a local line can follow it, wins.  The robust fit
# takes the residuals of the least-squares fit (loo_residuals()), their
# median absolute value s, and multiplies the observation weights by 0 for
# every residual beyond c s (c = robust_c = 6, Cleveland's constant: 6 s is
# about 4 standard deviations of Gaussian errors) and by 1 for the others;
# the whole model is refitted at those weights -- the start, the bandwidth
# and the penalty chosen again -- and the rounds repeat, up to
# robust_maxit, until no further gross error appears (an observation once
# left out stays out, and the rejection point stays the one set by the
# least-squares fit).
#
# The weights are 0 or 1 rather than Cleveland's bisquare: smooth weights
# computed from a fit's own residuals downweight the observations that fit
# fits least well, and so favour it in the choice of the penalty (on an
# exponential link with one gross error, bisquare weights kept 16 of 50
# variables, the fit without that observation 3).  With 0/1 weights the
# robust fit is the least-squares fit of the observations that are not
# gross errors, the same as with those rows removed.
#
# When no residual lies beyond c s, nothing is gross: the least-squares
# fit is returned as it is, at the cost of one pass for its residuals.  On
# Gaussian errors that is the common case (on 120 simulated data sets of
# 200 observations, 3% had a residual beyond it), so the robust default
# costs little where it is not needed (bench/robust.R: 1.02 to 1.09 times
# the time of the least-squares fit on clean data).

# The weighted median of v (weights w, the rows of positive weight only):
# the value at which the cumulated weight reaches half the total, the mean
# of the two values about it when it reaches exactly half (as median() does
# for an even number of equal weights).
weighted_median <- function(v, w) {
  ok <- w > 0 & is.finite(v)
  v <- v[ok]; w <- w[ok]
  if (!length(v)) return(NA_real_)
  o <- order(v)
  v <- v[o]
  cw <- cumsum(w[o]) / sum(w)
  k <- which(cw >= 0.5 - 1e-12)[1L]
  if (abs(cw[k] - 0.5) <= 1e-12 && k < length(v)) (v[k] + v[k + 1L]) / 2 else v[k]
}

# The residuals of a fitted "sindex" object at weights `w` (prior times
# robustness) from which its robustness weights are computed, on the scale
# of y: the leave-one-out residuals of the whole fit, the direction's own
# fit to the same observations included (joint_loo(), within its limits of
# size), studentised by the variance of the link's prediction,
#   r_i = (e_i / (1 - H_ii)) / sqrt(1 + v_i),
# e_i the residual, H the hat matrix of the whole fit linearised about its
# direction and v_i = sum_j l_j^2 / w_j the variance factor of the local
# line at u_i fitted to the other observations (equivalent kernel l), so
# that y_i minus that line has variance sigma^2 (1 + v_i).  An observation
# alone at an end of the index is predicted by extrapolating its
# neighbours' line, with a large variance: unstudentised, such residuals
# reached 60 median absolute residuals on clean simulated data.  The
# variance of the direction's fit is not taken out: the leverage the
# direction gives an observation is what a gross error makes for itself by
# turning the direction towards it.  On an exponential link with one
# residual of 10 noise standard deviations, the fitted direction kept 13 of
# 50 variables and left that observation 1.4 median absolute residuals from
# its link; charged for the direction's fit it stands out.  Observations of
# weight 0, which no part of the fit used, have H_ii = 0: their residual
# from the line of the others.  Beyond `joint_rows` observations the
# variance factors are not formed (n x n), and the residuals are those of
# the link, studentised by sqrt(1 - L_ii).  Computed on the standardised
# response, so that responses of any size stay representable.
loo_residuals <- function(fit, w) {
  y <- fit$y
  m <- sum(w * y) / sum(w)
  s <- sqrt(sum(w * (y - m)^2) / sum(w))
  if (!(s > 0) || !is.finite(s)) s <- 1
  ys <- (y - m) / s
  if (isTRUE(fit$zero) || all(fit$beta == 0))
    return(s * (ys - (sum(w * ys) - w * ys) / (sum(w) - w)))
  control <- fit$control %||% default_control()
  prob <- new_problem(fit$x, ys, w, fit$method, h = fit$h, omega = fit$omega,
                      engine = fit$engine, control = control)
  # The link's leave-one-out residuals y_i minus the line of the others.
  rl <- ys - engine_step(fit$index, ys, NULL, w, fit$h, NULL, selfweight = 0L,
                         normal = FALSE, engine = fit$engine)$a
  if (length(ys) > control$joint_rows) {
    e <- unname(fit$residuals) / s
    dL <- ifelse(abs(rl) > 0, pmin(pmax(e / rl, 0), 1), 1)
    return(s * rl * sqrt(dL))
  }
  # The whole fit's e_i / (1 - H_ii), with the sign of the link's.
  e2 <- joint_loo(prob, fit$beta)$e2
  r <- rl
  joint <- w > 0 & is.finite(e2)
  r[joint] <- sign(rl[joint]) * sqrt(e2[joint])
  s * r / sqrt(1 + loo_line_variance(fit$index, w, fit$h))
}

# v_i = sum_j l_j^2 / w_j over the observations j != i of positive weight,
# l the equivalent kernel of the local line at u_i fitted to them: the
# variance of that line's value at u_i is sigma^2 v_i.  In blocks of
# columns of about 2^16 numbers.
loo_line_variance <- function(u, w, h) {
  n <- length(u)
  pos <- w > 0
  inv <- ifelse(pos, 1 / w, 0)
  v <- double(n)
  block <- max(1L, 65536L %/% n)
  for (first in seq(1L, n, by = block)) {
    J <- first:min(n, first + block - 1L)
    D <- outer(u, u[J], "-")
    K <- w * exp(-0.5 * D^2 / (h * h))
    K[cbind(J, seq_along(J))] <- 0
    S0 <- colSums(K)
    dbar <- colSums(K * D) / S0
    Dc <- D - rep(dbar, each = n)
    Suu <- colSums(K * Dc^2)
    # The line at u_i (D = 0): l_j = K_j / S0 + (0 - dbar) K_j (D_j - dbar) / Suu.
    L <- K / rep(S0, each = n) - K * Dc * rep(dbar / Suu, each = n)
    v[J] <- colSums(L^2 * inv)
  }
  v[!is.finite(v)] <- 0
  v
}

# The robustness weights of the residuals r of a fit at prior weights w
# (`one`: of the constant model, see below):
# list(weights, scale (the median absolute residual s), cut (the rejection
# point), gross (whether some residual lies beyond it)).  The rejection
# point is c s (1 + 1.17 / sqrt(m)), m the number of observations of
# positive weight: the median absolute deviation of m Gaussian residuals
# has a relative standard error of 1.17 / sqrt(m) (its efficiency is 37%),
# and the point is placed one of those above c s.  On 40 observations an
# ordinary residual of 2.7 standard deviations stood 6.8 times the median
# absolute residual out, the sample's median being a third below its
# expectation; at m = 200 the point is 6.5 s.  Residuals that are not
# finite (an observation no local line reaches) keep weight 1: their size
# is unknown, not large.
# The rejection point in multiples of the median absolute residual of m
# observations: c (1 + 1.17 / sqrt(m)) (see robustness_weights()), and on
# many observations at least the level that the largest of m Gaussian
# residuals passes with probability 5% (two-sided, qnorm(1 - 0.025 / m)
# standard deviations, the median absolute residual being 0.674 of one).
# Without that floor a fixed multiple is crossed by clean Gaussian errors as
# often as m times its tail: at m = 10^6 the point of 4 standard deviations
# left out 59 clean observations and fitted the model twice.  The floor
# passes c = 6 near m = 1000 and is 8.1 (5.45 standard deviations) at
# m = 10^6; a gross error of ten standard deviations is beyond it at any m.
rejection_multiple <- function(c, m) {
  m <- max(m, 1)
  max(c, stats::qnorm(1 - 0.025 / m) / stats::qnorm(0.75)) * (1 + 1.17 / sqrt(m))
}

robustness_weights <- function(r, w, c, one = FALSE, cut = NULL) {
  s <- weighted_median(abs(r), w)
  if (is.null(cut)) cut <- rejection_multiple(c, sum(w > 0)) * s
  ok <- is.finite(r)
  rw <- rep(1, length(r))
  rw[ok] <- if (s > 0) as.numeric(abs(r[ok]) < cut) else as.numeric(r[ok] == 0)
  # The residuals of the constant model hold the signal as well: on a
  # square link with one gross error of 30 noise standard deviations, the
  # least-squares fit was the constant model, and its residuals beyond the
  # point were the gross error and the two largest values of the link,
  # without which the refit was the constant model again.  There only the
  # largest is left out, and the fit without it looks again.
  if (one && sum(rw[ok & w > 0] == 0) > 1L) {
    big <- which(ok & w > 0 & rw == 0)
    rw[setdiff(big, big[which.max(abs(r[big]))])] <- 1
  }
  list(weights = rw, scale = s, cut = cut,
       gross = is.finite(s) && any(ok & w > 0 & rw == 0))
}

# Runs `expr`, holding back its warnings and messages: a list of the value
# and of the conditions, which signal_held() signals again.  The passes of
# a robust fit that the next one supersedes say nothing.
hold_conditions <- function(expr) {
  held <- list()
  value <- withCallingHandlers(expr,
    warning = function(w) {
      held[[length(held) + 1L]] <<- w
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      held[[length(held) + 1L]] <<- m
      invokeRestart("muffleMessage")
    })
  list(value = value, held = held)
}

signal_held <- function(held) {
  for (cond in held) {
    if (inherits(cond, "warning")) warning(cond)
    else message(cond)
  }
}

# The robust fit.  `fit_once(w, init, penalty)` makes the least-squares fit
# at observation weights w (from `init`, NULL for the default starts, and
# at `penalty`); `w` are the prior weights (1 each without them),
# `penalty` the fit's penalty and `control` the fit's control (with
# robust = TRUE).  Returns the final fit with `robustness`: whether weights
# were applied, the weights, the scale of the residuals, the number of
# reweightings and whether the weights settled.  A penalty path (several
# fractions) is walked once, at the weights of the robust fit at the
# default penalty, which is where its variables are chosen.
robust_fit <- function(fit_once, w, init, penalty, control) {
  path <- length(penalty) > 1L
  pen1 <- if (path) NULL else penalty
  c0 <- control$robust_c
  pass <- hold_conditions(fit_once(w, init, pen1))
  fit <- pass$value
  rob <- robustness_weights(loo_residuals(fit, w), w, c0, one = constant_fit(fit))
  info <- list(applied = FALSE, weights = NULL, scale = rob$scale,
               cut = rob$cut, iterations = 0L, converged = TRUE, c = c0)
  if (rob$gross) {
    rw <- rob$weights
    cut1 <- rob$cut
    for (it in seq_len(control$robust_maxit)) {
      # The first reweighted fit makes every choice afresh (the start
      # included: the least-squares direction may be the one the gross
      # error bent); the later ones go on from the direction before.
      start <- if (it == 1L || isTRUE(fit$zero)) init
               else unname(fit$coefficients)
      step <- tryCatch(hold_conditions(fit_once(w * rw, start, pen1)),
                       sparseindex_error = function(e) e)
      if (inherits(step, "error")) {
        # Weights under which no fit can be made (a given bandwidth that
        # leaves a local line without spread once an observation weighs
        # 0, say) end the iterations at the fit before.
        warning("sindex: a robust refit failed (", conditionMessage(step),
                "); the fit before it is returned", call. = FALSE)
        break
      }
      pass <- step
      fit <- pass$value
      info$applied <- TRUE
      info$weights <- stats::setNames(rw, names(fit$y))
      info$iterations <- it
      # The rejection point stays that of the least-squares fit: the
      # median absolute residual of a fit without its gross errors is
      # smaller, and a point set from it would take the next largest
      # ordinary residuals for gross ones round after round (on Boston
      # housing 4, then 9, then 12 observations).  Later rounds find the
      # gross errors that the first ones hid.
      rob <- robustness_weights(loo_residuals(fit, w * rw), w, c0,
                                one = constant_fit(fit), cut = cut1)
      info$scale <- rob$scale
      info$cut <- rob$cut
      # An observation once found gross stays out: with 0/1 weights a point
      # near the rejection point could otherwise go in and out by turns.
      new <- rw * rob$weights
      info$converged <- identical(new, rw)
      if (info$converged) break
      rw <- new
    }
  }
  if (path) {
    pass <- hold_conditions(fit_once(if (info$applied) w * info$weights else w,
                                     init, penalty))
    fit <- pass$value
  }
  signal_held(pass$held)
  fit$robustness <- info
  fit
}

# sindex.default()'s robust fit, from its checked arguments: `w` the prior
# weights (1 each without them), `weights` those given (NULL without them),
# `control` the fit's control.  The least-squares fits are sindex.default()
# at robust = FALSE; the fit returned keeps the call, the weights given and
# the control (robust = TRUE), so that sindex_boot() refits the robust
# estimator.
robust_sindex <- function(x, y, method, h, penalty, init, standardize, w,
                          weights, engine, control, cl) {
  plain <- control
  plain$robust <- FALSE
  fit_once <- function(wt, start, pen)
    sindex.default(x, y, method = method, h = h, penalty = pen, init = start,
                   standardize = standardize, weights = wt, engine = engine,
                   control = plain)
  fit <- robust_fit(fit_once, w, init, penalty, control)
  fit$call <- cl
  fit$weights <- weights
  fit$control <- control
  fit
}

# The robustness of a cross-validation: the `robustness` of the robust
# default fit to all rows (NULL with robust = FALSE).  Its gross errors are
# held out of every fold's fit and of the errors, so that the folds refit
# the estimator of that fit at its penalty and bandwidth choices rather
# than the least-squares one, and that one gross error cannot decide the
# choice by its own squared error.  (Finding them again in every fold
# would cost a robust fit per fold and grid point; a gross error of all
# rows is one of any fold that holds it.)  The fit's warnings are its
# own, not the cross-validation's.  The fit itself comes along as the
# attribute "fit": the cross-validation's default design scores that fit's
# own path, and takes the attribute off.
cv_robustness <- function(x, y, method, dots, weights, control) {
  if (!control$robust) return(NULL)
  fit <- suppressMessages(suppressWarnings(sindex.default(
    x, y, method = method, init = dots$init,
    standardize = dots$standardize %||% TRUE, weights = weights,
    engine = dots$engine %||% "auto", control = control)))
  rob <- fit$robustness
  attr(rob, "fit") <- fit
  rob
}

# The line of print() and summary() for a fit whose gross errors were given
# weight 0 (empty otherwise): how many, which (up to 10 by name), and the
# rejection point on the scale of y.
robust_line <- function(rob, digits = 4L) {
  if (!is.list(rob) || !isTRUE(rob$applied)) return("")
  out <- which(rob$weights == 0)
  nm <- names(rob$weights)[out] %||% as.character(out)
  if (!length(nm) || anyNA(nm) || all(!nzchar(nm))) nm <- as.character(out)
  shown <- if (length(nm) > 10L) paste0(toString(nm[1:10]), ", ...") else toString(nm)
  paste0("Robust: ", length(out), " gross error", if (length(out) != 1L) "s",
         " given weight 0 (leave-one-out residual beyond ",
         format(rob$cut, digits = digits), ", ", format(rob$cut / rob$scale,
                                                       digits = 3L),
         " median absolute residuals)", if (length(out)) paste0(": ", shown),
         "\n")
}
