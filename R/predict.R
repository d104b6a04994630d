# Prediction from fitted single-index models, with the uncertainty of the link.

#' Predict from a single-index model
#'
#' Evaluates the fitted model at new predictors: the index
#' \eqn{u = x_{std}\beta}{u = x_std beta} (new predictors standardised with
#' the centres and scales of the fit), the link at the index, or its slope.
#'
#' The link at a new index value is the local linear Gaussian-kernel
#' smoother of the training response on the training index with the
#' bandwidth of the fit ([local_linear()]): inside the range of the training
#' index each point gets its own local line, so `predict()`, `plot()` and
#' `local_linear()` give the same curve there.
#'
#' Beyond the range the link is continued from the nearer end \eqn{e}{e}
#' by the end's local line (level \eqn{a_e}{a_e}, slope \eqn{b_e}{b_e}),
#' with a slope that fades over two bandwidths and a level held near the
#' range of the data: at distance \eqn{d = |t - e|}{d = |t - e|},
#' \deqn{\hat g(t) = a_e + b_e\,\mathrm{sign}(t - e)\, 2h (1 - e^{-d/(2h)}),}{g(t) = a_e + b_e sign(t - e) 2h (1 - exp(-d / (2h))),}
#' stopped where it reaches the range of the training response widened by
#' a quarter of its width on either side. The curve joins the fit at the
#' end with its level and slope, moves at most \eqn{2 |b_e| h}{2 |b_e| h}
#' beyond it and never leaves that widened range, however far a prediction
#' reaches.
#' An end slope rests on the few observations within about `h` of the end,
#' and a line followed far beyond them carries its error with it: on
#' held-out points beyond the training range (simulations with a known link
#' and held-out tails of real data, `bench/extrapolation.R`) this rule had
#' about the lowest test error of the rules compared overall (geometric mean
#' 1.78 times the best rule's per design or data set, against 1.84 for the end
#' tangent, 2.11 for a flat continuation and 1.97 for the line with a
#' bandwidth widened to the distance used before). A link that stays
#' linear far beyond the data is followed less well than by that widened
#' line. `local_linear()` keeps the unbounded end lines.
#' Predictions far beyond the data say little about the link there, and the
#' standard errors (below) do not measure how far the link may bend.
#'
#' @param object a fitted `"sindex"` object.
#' @param newdata new predictors: a data frame with the variables of the
#'   formula for a formula fit; a matrix (or data frame) with the columns of
#'   `x` for a matrix fit (a vector is one row). Columns are matched by name
#'   when `newdata` shares any column name with the fit, and then every
#'   predictor of the fit must be there; otherwise they are taken in order.
#'   Omitted: the training data.
#' @param type `"response"` for the fitted link \eqn{\hat g(u)}{g(u)},
#'   `"index"` for \eqn{u}, `"slope"` for \eqn{\hat g'(u)}{g'(u)}.
#' @param se.fit logical: also return pointwise standard errors (for
#'   `type = "response"` or `"slope"`)?
#' @param interval `"none"` or `"confidence"` for pointwise confidence limits
#'   of the link (or its slope) at the new index values.
#' @param level the confidence level of the limits.
#' @param ... unused; an argument this method does not take is an error
#'   (`newx`, the name glmnet uses, points to `newdata`).
#'
#' @section Standard errors of the link:
#' The standard errors and limits are those of the local linear smoother
#' \emph{conditional on the fitted direction}: the index of the fit is
#' treated as known, and the uncertainty of the estimated direction (and of
#' the selection of variables) is left out; [sindex_boot()] takes it into
#' account by refitting the whole model on bootstrap samples.
#'
#' At an index value \eqn{t} the fitted link is linear in the responses,
#' \eqn{\hat g(t) = \sum_i l_i(t) y_i}{g(t) = sum_i l_i(t) y_i}, with the
#' equivalent-kernel weights of the local line,
#' \deqn{l_i(t) = \frac{k_i}{S_0} + (t - \bar u)\frac{k_i (u_i - \bar u)}{S_{uu}},}{l_i(t) = k_i / S0 + (t - ubar) k_i (u_i - ubar) / Suu,}
#' where \eqn{k_i = w_i \exp(-(u_i - t)^2 / (2h^2))}{k_i = w_i exp(-(u_i - t)^2 / (2 h^2))},
#' \eqn{S_0 = \sum_i k_i}{S0 = sum_i k_i}, \eqn{\bar u}{ubar} the
#' \eqn{k}-weighted mean of the index and \eqn{S_{uu} = \sum_i k_i (u_i -
#' \bar u)^2}{Suu = sum_i k_i (u_i - ubar)^2}; the slope has the weights
#' \eqn{k_i (u_i - \bar u) / S_{uu}}{k_i (u_i - ubar) / Suu}. Beyond the
#' range of the training index the weights are those of the end's line at
#' the point where the continuation above evaluates it (its level and its
#' slope, the fading factor applied); where the continuation is held at its
#' bound, those of the line at the point where it reached it. With independent errors of variance \eqn{\sigma^2 / w_i}{sigma^2 / w_i}
#' (\eqn{w_i} the observation weights, 1 without them),
#' \eqn{\mathrm{Var}\,\hat g(t) = \sigma^2 \sum_i l_i(t)^2 / w_i}{Var g(t) = sigma^2 sum_i l_i(t)^2 / w_i}.
#'
#' \eqn{\sigma^2}{sigma^2} is estimated by the residual sum of squares over
#' the residual degrees of freedom of the smoother,
#' \eqn{\nu = n - 2\,\mathrm{tr}(L) + \mathrm{tr}(L^\top L)}{nu = n - 2 tr(L) + tr(L'L)}
#' (with weights, \eqn{\sum_i w_i \sum_j L_{ij}^2 / w_j}{sum_i w_i sum_j L_ij^2 / w_j}
#' in place of \eqn{\mathrm{tr}(L^\top L)}{tr(L'L)}), where \eqn{L} is the
#' smoother matrix at the training index (\eqn{L_{ij} = l_j(u_i)}{L_ij = l_j(u_i)}):
#' for a fixed index and a negligible smoothing bias the expected residual
#' sum of squares is exactly \eqn{\nu\sigma^2}{nu sigma^2}. The limits are
#' \eqn{\hat g(t) \pm t_{\nu} \cdot \mathrm{se}}{g(t) +- t_nu se} with the
#' Student quantile on \eqn{\nu} degrees of freedom. The direction was
#' itself fitted to these residuals, which makes \eqn{\hat\sigma}{sigma}
#' somewhat small when many variables are selected at a small `n`. The
#' limits cover \eqn{E\,\hat g(t)}{E g(t)}, the smoothed link: where the link
#' curves sharply on the scale of `h`, the smoothing bias shifts them.
#'
#' These sums are kernel sums computed by the fit's engine: term by term
#' by the exact engine (time proportional to the number of observations
#' times the number of points), by the fast Gauss transform of the fast
#' engine (linear time) beyond 1000 observations. Memory stays linear in
#' both.
#'
#' @return For `se.fit = FALSE` and `interval = "none"`, a numeric vector,
#'   one value per row of `newdata`; rows with missing predictors give `NA`.
#'   With `interval = "confidence"`, a matrix with columns `fit`, `lwr` and
#'   `upr`. With `se.fit = TRUE`, as [stats::predict.lm()]: a list with
#'   `fit` (the vector or the matrix), `se.fit`, `df` (\eqn{\nu}{nu}) and
#'   `residual.scale` (\eqn{\hat\sigma}{sigma}).
#' @seealso [sindex()], [local_linear()], [sindex_boot()] for intervals that
#'   include the uncertainty of the direction.
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' predict(fit, newdata = sindex_sim[1:5, ])
#' predict(fit, newdata = sindex_sim[1:5, ], type = "index")
#' predict(fit, newdata = sindex_sim[1:5, ], interval = "confidence")
#' str(predict(fit, newdata = sindex_sim[1:5, ], se.fit = TRUE))
#' @export
predict.sindex <- function(object, newdata, type = c("response", "index", "slope"),
                           se.fit = FALSE, interval = c("none", "confidence"),
                           level = 0.95, ...) {
  if (...length())
    check_method_dots(list(...), "predict.sindex",
                      takes = c("newdata", "type", "se.fit", "interval", "level"))
  type <- check_choice(type, c("response", "index", "slope"), "type")
  se.fit <- check_flag(se.fit, "se.fit")
  interval <- check_choice(interval, c("none", "confidence"), "interval")
  level <- check_scalar(level, "level", positive = TRUE)
  if (level >= 1) stop_arg("`level` must lie between 0 and 1, not ", level)
  uncertain <- se.fit || interval != "none"
  if (uncertain && type == "index")
    stop_arg("predict.sindex: the index has no standard error given the ",
             "fitted direction; use sindex_boot() for the uncertainty of ",
             "the direction, or type = \"response\"")
  link <- NULL
  if (missing(newdata) || is.null(newdata)) {
    if (!uncertain)
      return(stats::napredict(object$na.action, switch(type,
        response = object$fitted.values, index = object$index,
        slope = stats::setNames(object$slope, names(object$index)))))
    u <- object$index
    ok <- rep(TRUE, length(u))
    rn <- names(u)
    out <- switch(type, response = object$fitted.values,
                  slope = stats::setNames(object$slope, names(u)))
  } else {
    u <- new_index(object, newdata)
    ok <- !is.na(u)
    rn <- names(u)
    out <- unname(u)
    if (type != "index" && constant_fit(object)) {
      # The constant model: the link is the weighted mean at every index
      # value, and its slope is zero.
      out[ok] <- if (type == "response") object$fitted.values[1L] else 0
    } else if (type != "index") {
      link <- link_at(object$index, object$y, fit_weights(object), object$h,
                      unname(u[ok]), engine = object$engine %||% "exact")
      out[ok] <- if (type == "response") link$level else link$slope
      if (!all(is.finite(out[ok])))
        warning("predict: the local fit has no spread at ",
                sum(!is.finite(out[ok])), " new points (value not finite); ",
                "refit with a larger `h`", call. = FALSE)
    }
    out <- stats::setNames(out, rn)
    if (!uncertain) return(out)
  }

  se <- rep(NA_real_, length(u))
  v <- link_variance(object)
  se[ok] <- v$sigma * sqrt(link_weights_sq(object, unname(u[ok]), slope = type == "slope",
                                           geometry = link))
  se <- stats::setNames(se, rn)
  res <- out
  if (interval == "confidence") {
    q <- stats::qt(1 - (1 - level) / 2, v$df)
    res <- cbind(fit = out, lwr = out - q * se, upr = out + q * se)
  }
  if (missing(newdata) || is.null(newdata)) {
    res <- stats::napredict(object$na.action, res)
    se <- stats::napredict(object$na.action, se)
  }
  if (!se.fit) return(res)
  list(fit = res, se.fit = se, df = v$df, residual.scale = v$sigma)
}

# The index of new data, x_std beta with the fit's centres and scales: one
# value per row of `newdata`, named by its row names, NA where a predictor
# is missing; an error for infinite values.
new_index <- function(object, newdata) {
  x <- new_predictors(object, newdata)
  ok <- stats::complete.cases(x)
  if (!all(is.finite(x[ok, ])))
    stop_arg("`newdata` must contain only finite values")
  u <- rep(NA_real_, nrow(x))
  xs <- sweep(sweep(x[ok, , drop = FALSE], 2L, object$center), 2L, object$scale, "/")
  u[ok] <- drop(xs %*% object$beta)
  stats::setNames(u, rownames(x))
}

# The predictor matrix of new data, with the columns of the fit.
new_predictors <- function(object, newdata) {
  vnames <- names(object$coefficients)
  p <- length(vnames)
  if (!is.null(object$terms)) {
    if (!is.data.frame(newdata) && !is.list(newdata))
      stop_arg("`newdata` must be a data frame for a model fitted by formula")
    tt <- delete.response(object$terms)
    mf <- model.frame(tt, newdata, na.action = na.pass, xlev = object$xlevels)
    x <- model_x(tt, mf, object$contrasts)
    if (ncol(x) != p)
      stop_arg("`newdata` must have the ", p, " predictors of the fit, not ", ncol(x))
    storage.mode(x) <- "double"
    return(x)
  }
  check_newx(newdata, vnames, "newdata",
             paste("the", p, "predictors of the fit"))
}

# Whether a fit is the constant model (a zero direction): its index is 0
# for every observation and its link the weighted mean of the response.
constant_fit <- function(object)
  isTRUE(object$zero) || (length(object$beta) && all(object$beta == 0))

# The observation weights of a fit (1 each without them), times its
# robustness weights when it has them: the weights its link was fitted at.
fit_weights <- function(object) {
  w <- object$weights %||% rep(1, length(object$y))
  rw <- object$robustness$weights
  if (is.null(rw)) w else w * rw
}

# The fitted link and its slope at index values t (list(level, slope), and
# the geometry of the lines followed: centre, offset, rate; see
# link_continuation()): the engine's local lines inside the range of the
# training index u, and beyond it the bounded continuation of the end line.
link_at <- function(u, y, w, h, t, engine = "exact", workspace = NULL) {
  g <- link_continuation(u, y, w, h, t, engine = engine, workspace = workspace)
  level <- g$level
  slope <- g$slope
  inside <- !g$out & !is.na(t)
  if (any(inside)) {
    r <- engine_link(u, y, w, h, t[inside], extrapolate = FALSE, engine = engine,
                     workspace = workspace)
    level[inside] <- r$level
    slope[inside] <- r$slope
  }
  list(level = level, slope = slope, centre = g$centre, offset = g$offset,
       rate = g$rate)
}

# How far the link is continued beyond the range of the training index.
# At a point t beyond the nearer end e (distance d = |t - e|) the link
# follows the end's local line (level a_e, slope b_e at bandwidth h, the
# line local_linear() continues) with a slope that fades over two
# bandwidths,
#   g(t) = a_e + b_e sign(t - e) phi(d),  phi(d) = 2 h (1 - exp(-d / (2 h))),
# so that it joins the curve with its level and slope at the end and moves
# at most 2 |b_e| h beyond it; and it is held within the range of the
# responses (of positive weight) widened by a quarter of its width on
# either side (phi stops where the line reaches that bound; an end level
# already beyond it, an overshoot of the end line the fitted values
# practically never make, is held where it is).  The end slope rests on the observations
# within about h of the end, and its error grows with every unit it is
# followed.  On held-out points beyond the training range (bench/
# extrapolation.R: four simulated designs, 20 replications each, and the
# held-out tails of five real data sets) this rule's test error was
# 1.78 times the best of thirteen rules' (geometric mean), against 1.84
# for the end tangent, 2.11 for a flat continuation and 1.97 for the line
# whose bandwidth widens with the distance, used before (which follows a
# linear link better, 0.099 against 0.166 on the linear design, and a
# saturating one far worse, 0.509 against 0.152).  The fade length was the
# best of 1, 1.5, 2 and 3 bandwidths; the bound on the fitted values'
# range widened by half did as well (1.76), but needs a smoother pass over
# the training index at every call.
# Returns, per point, out (beyond the range), level and slope there (NA
# inside), and the line followed: its centre (t inside, e beyond), the
# offset from the centre at which it is evaluated (0 inside,
# sign(t - e) phi beyond) and rate, the factor of the end slope in the
# slope (1 inside, exp(-d / (2 h)) beyond, 0 where held at the bound).
link_continuation <- function(u, y, w, h, t, engine = "exact", workspace = NULL) {
  m <- length(t)
  lo <- min(u)
  hi <- max(u)
  out <- !is.na(t) & (t < lo | t > hi)
  res <- list(out = out, level = rep(NA_real_, m), slope = rep(NA_real_, m),
              centre = t, offset = double(m), rate = rep(1, m))
  if (!any(out)) return(res)
  ends <- engine_link(u, y, w, h, c(lo, hi), extrapolate = FALSE, engine = engine,
                      workspace = workspace)
  yr <- range(y[w > 0])
  bounds <- yr + c(-1, 1) * 0.25 * diff(yr)
  J <- which(out)
  e <- ifelse(t[J] < lo, 1L, 2L)
  a <- ends$level[e]
  sgn <- ifelse(e == 1L, -1, 1)
  v <- sgn * ends$slope[e]           # change of the level per unit of phi
  d <- ifelse(e == 1L, lo - t[J], t[J] - hi)
  phi <- 2 * h * (1 - exp(-d / (2 * h)))
  # Where the line reaches a bound, phi stops there.
  cap <- ifelse(v > 0, (bounds[2L] - a) / v, ifelse(v < 0, (bounds[1L] - a) / v, Inf))
  cap <- pmax(cap, 0)
  held <- !is.na(cap) & phi >= cap
  phi[held] <- cap[held]
  res$level[J] <- a + v * phi
  res$rate[J] <- ifelse(held, 0, exp(-d / (2 * h)))
  res$slope[J] <- ends$slope[e] * res$rate[J]
  res$centre[J] <- c(lo, hi)[e]
  res$offset[J] <- sgn * phi
  res
}

# The equivalent-kernel weights of the local line centred at `centre`,
# evaluated at offset `offset` from it (the level at t = centre + offset;
# with slope = TRUE the weights of the slope): a matrix with one column per
# point, n x m, from the formula of R/hat.R written out.  A reference for
# tests and benchmarks; the package's own sums go through the engines.
equivalent_kernel <- function(u, w, h, t, slope = FALSE, centre = t,
                              offset = t - centre) {
  n <- length(u)
  D <- outer(u, centre, "-")
  K <- w * exp(-0.5 * D^2 / (h * h))
  S <- cbind(colSums(K), colSums(K * D), colSums(K * D^2))
  co <- kernel_coefficients(S, offset, h, slope)
  K * (rep(co$alpha, each = n) + rep(co$beta, each = n) * D)
}

# sum_i l_i(t)^2 / w_i at every point of t (observations of weight 0 have
# l_i = 0 and add nothing) for the line link_at() follows there (its centre
# and offset; `geometry`, when given, is link_at()'s result at t), through
# the engine's kernel sums: l_i = k_i (alpha + beta (u_i - c)), so the sum
# is a quadratic in three kernel sums of w at the bandwidth h / sqrt(2)
# (R/hat.R).  Time O(n m) with the exact engine, O(n + m) with the fast
# one; memory O(n + m).  With slope = TRUE the weights of the slope, times
# the continuation's rate.
link_weights_sq <- function(object, t, slope = FALSE, geometry = NULL) {
  u <- object$index
  w <- fit_weights(object)
  # The constant model's link is the weighted mean, l_i = w_i / sum(w), so
  # sum_i l_i^2 / w_i = 1 / sum(w); its slope is zero, not estimated.
  if (constant_fit(object))
    return(rep(if (slope) 0 else 1 / sum(w), length(t)))
  if (!length(t)) return(double(0))
  engine <- object$engine %||% "exact"
  g <- geometry %||% link_continuation(u, object$y, w, object$h, t, engine = engine)
  S <- kernel_sums(u, w, 2L, g$centre, object$h, engine = engine)
  co <- kernel_coefficients(S, g$offset, object$h, slope)
  out <- kernel_square_sums(u, w, object$h, g$centre, co, engine = engine)
  if (slope) out * g$rate^2 else out
}

# The residual scale of the link smoother and its residual degrees of
# freedom nu = m - 2 tr(L) + sum_i w_i sum_j L_ij^2 / w_j over the m
# observations of positive weight (n - 2 tr(L) + tr(L'L) without weights),
# L the smoother matrix at the training index: E sum_i w_i r_i^2 =
# nu sigma^2 for a fixed index and no smoothing bias.  Also returns
# tr(L), the smoother's degrees of freedom.
link_variance <- function(object) {
  u <- object$index
  w <- fit_weights(object)
  n <- length(u)
  pos <- w > 0
  # The constant model fits one number, the weighted mean: its smoother
  # matrix is L_ij = w_j / sum(w), with tr(L) = sum_i w_i sum_j L_ij^2 / w_j
  # = 1, so nu = m - 1, the usual variance estimate about the mean.
  if (constant_fit(object)) {
    df <- sum(pos) - 1
    rs <- scaled_ss(object$residuals[pos], w[pos])
    return(list(sigma = if (df > 0) rs$scale * sqrt(rs$ss / df) else NaN,
                df = df, trace = 1))
  }
  tr <- smoother_traces(u, w, object$h, engine = object$engine %||% "exact")
  trL <- tr[["trL"]]
  df <- sum(pos) - 2 * trL + tr[["trLL"]]
  rs <- scaled_ss(object$residuals[pos], w[pos])
  # A bandwidth so small that the smoother nearly interpolates leaves no
  # residual degrees of freedom to estimate the error variance from.
  if (!isTRUE(df > 0.5)) {
    warning("the link smoother leaves ", format(df, digits = 3), " residual ",
            "degrees of freedom at h = ", signif(object$h, 4), "; no standard ",
            "errors (NaN); refit with a larger `h`", call. = FALSE)
    return(list(sigma = NaN, df = df, trace = trL))
  }
  list(sigma = rs$scale * sqrt(rs$ss / df), df = df, trace = trL)
}

# The traces tr(L) and sum_i w_i sum_j L_ij^2 / w_j of the smoother matrix
# L at the training index u (rows and columns of weight 0 left out).  Each
# row i contributes w_i times a function of its centre u_i alone,
#   L_ii = w_i alpha_i,  sum_j L_ij^2 / w_j = kernel_square_sums() at u_i,
# with the coefficients alpha_i, beta_i of the local line at u_i (R/hat.R;
# at an observation with no other within reach, the local constant, which
# is what its fitted value is: its own response):
# two passes of kernel sums through the engine, exact to rounding with the
# exact engine (O(n^2)) and within the fast transform's accuracy with the
# fast one (O(n)).
smoother_traces <- function(u, w, h, engine = "exact") {
  pos <- w > 0
  u <- u[pos]
  w <- w[pos]
  S <- kernel_sums(u, w, 2L, u, h, engine = engine)
  co <- index_coefficients(S, h)
  c(trL = sum(w * co$alpha),
    trLL = sum(w * kernel_square_sums(u, w, h, u, co, engine = engine)))
}

# Pointwise uncertainty of the fitted link at index values t, conditional on
# the fitted direction: a data frame with t, fit, se, lower and upper at the
# given confidence level (see predict.sindex: the standard errors of the
# local linear smoother, Student limits on the smoother's residual degrees
# of freedom).
link_band <- function(object, t, level = 0.95) {
  g <- if (!constant_fit(object))
    link_at(object$index, object$y, fit_weights(object), object$h, t,
            engine = object$engine %||% "exact")
  fit <- if (is.null(g)) rep(object$fitted.values[1L], length(t)) else g$level
  v <- link_variance(object)
  se <- v$sigma * sqrt(link_weights_sq(object, t, geometry = g))
  q <- stats::qt(1 - (1 - level) / 2, v$df)
  data.frame(t = t, fit = fit, se = se, lower = fit - q * se, upper = fit + q * se)
}
