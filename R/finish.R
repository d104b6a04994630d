# The returned object: the fit finished on the original scale, its
# orientation and the checks of what it holds.

# Stops when local lines of a fit at its final index have no spread at its
# bandwidth.  The line at observation j rests on its neighbours' kernel
# weights; where the nearest other observation lies more than 8 bandwidths
# away, every such weight is below e^-32 (about 1e-14) of j's own, the line's
# spread in the index is below the resolution of the sums, and its slope is
# undefined (the fast engine then returns NaN; the exact one, whose weights
# underflow only beyond 38 bandwidths, a secant through next to nothing).
# Both engines are held to the same test, the gap to the nearest neighbour,
# and to the engine's own: a slope it leaves undefined.  A fit that went on
# from there would report undefined slopes at some observations and lines
# through one or two points at others, whose slopes run to hundreds of times
# the link's either way, so that neither the direction nor its sign would
# mean anything.  With the bandwidth given, the remedy is the user's.
check_spread <- function(prob, fit) {
  if (is.null(fit) || isTRUE(fit$zero) || all(fit$beta == 0)) return(invisible())
  pos <- prob$w > 0
  u <- drop(prob$x %*% fit$beta)
  us <- sort(u[pos])
  gap <- diff(us)
  nearest <- pmin(c(Inf, gap), c(gap, Inf))
  flat <- sum(nearest > 8 * prob$h)
  if (flat == 0L) {
    E <- engine_step(u, prob$y, NULL, prob$w, prob$h, NULL, normal = FALSE,
                     engine = prob$engine, workspace = prob$workspace)
    flat <- sum(!is.finite(E$b[pos]))
  }
  if (flat > 0L)
    stop_arg("sindex: ", flat, " of ", sum(pos), " local fits have no ",
             "spread at h = ", signif(prob$h, 4), "; increase `h`")
  invisible()
}

# The "sindex" object of a finished fit: the direction oriented so that the
# link increases on average along the index, on both scales, the link at the
# training index on the scale of y, and what was done to get there.
finish_fit <- function(r, prob, pr, base, res, cl, method, penalty, weights,
                       control = NULL) {
  if (!is.null(res$prob)) prob <- res$prob
  n <- nrow(prob$x)
  beta <- r$beta
  vnames <- pr$vnames
  zero <- isTRUE(r$zero) || all(beta == 0)
  w <- prob$w
  if (zero) {
    zero_fit_condition(penalty, prob)
    index <- rep(0, n)
    level <- rep(sum(w * prob$y) / sum(w), n)
    slope <- rep(0, n)
    coefficients <- rep(0, length(beta))
  } else {
    index <- drop(prob$x %*% beta)
    link <- engine_link(index, prob$y, w, prob$h, index, extrapolate = FALSE,
                        engine = prob$engine)
    s <- orientation(beta, link$slope, w)
    beta <- s * beta
    index <- s * index
    level <- link$level
    slope <- s * link$slope
    if (!all(is.finite(level)))
      stop_arg("sindex: the fitted link is not finite at the final index; ",
               "increase `h`")
    coefficients <- unit(beta / pr$scale)
  }
  names(coefficients) <- names(beta) <- vnames
  names(index) <- rownames(prob$x)
  fitted <- stats::setNames(pr$ycenter + pr$yscale * level, rownames(prob$x))
  y <- pr$ycenter + pr$yscale * prob$y
  res_y <- stats::setNames(y - fitted, rownames(prob$x))
  names(y) <- rownames(prob$x)
  if (!zero && !r$converged)
    warning(unconverged_message(r, prob$maxit, prob$tol), call. = FALSE)
  lev <- if (method == "sim") NA_real_ else res$path$level[res$path$chosen]
  lmax <- if (method == "sim") NA_real_ else res$path$level_max
  # Absolute levels on the scale of y: lambda as c, the square of y; tau as
  # the slopes, y itself.
  yunit <- if (method == "smave") pr$yscale^2 else pr$yscale
  structure(list(
    coefficients = coefficients, beta = beta, index = index,
    fitted.values = fitted, residuals = res_y,
    slope = pr$yscale * slope, h = prob$h,
    penalty = if (method == "sim") 0 else penalty,
    lambda = if (method == "smave") lev * yunit else NA_real_,
    tau = if (method == "plix") lev * yunit else NA_real_,
    penalty_max = lmax * yunit, method = method,
    standardize = pr$standardize, center = pr$center, scale = pr$scale,
    x = prob$x, y = y, weights = weights, engine = prob$engine,
    adaptive = if (method == "sim") NA else !all(prob$omega == 1),
    omega = stats::setNames(prob$omega, vnames),
    start = stats::setNames(base$start, vnames),
    start_method = base$start_method, start_crit = base$start_crit,
    path = res$path, tuning = base$tuning, control = control, zero = zero,
    iterations = r$iterations, converged = isTRUE(r$converged),
    change = r$change, damped = isTRUE(r$damped), tol = prob$tol,
    maxit = prob$maxit, rss = sum(w * res_y^2), nobs = n,
    call = cl), class = "sindex")
}

# The sign of a direction: the one along which the fitted link increases on
# average (the weighted mean of its slopes is positive), a rule on the
# index itself and so the same on either scale of the predictors.  When the
# link is nearly symmetric (the mean slope is under a tenth of the mean
# absolute slope, as for an even link) the sign is not determined by the
# link, and the largest absolute coefficient on the standardised scale is
# made positive instead.
orientation <- function(beta, slope, w) {
  ok <- is.finite(slope)
  m <- sum(w[ok] * slope[ok])
  a <- sum(w[ok] * abs(slope[ok]))
  if (a > 0 && abs(m) > 0.1 * a) return(sign(m))
  if (beta[which.max(abs(beta))] < 0) -1 else 1
}

# Stops when a spread lies outside the range in which the fit's products of
# two such quantities stay finite and normal.
check_magnitude <- function(value, what, fix) {
  if (!is.finite(value) || value > 1e100 || value < 1e-100)
    stop_arg(what, " is ", format(value, digits = 3), ", outside [1e-100, ",
             "1e100], where the fit's products overflow or underflow; rescale ",
             fix)
}
