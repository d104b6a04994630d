# Prediction from fitted single-index models, with the uncertainty of the link.

#' Predict from a single-index model
#'
#' Evaluates the fitted model at new predictors: the index
#' \eqn{u = x_{std}\beta}{u = x_std beta} (new predictors standardised with
#' the centres and scales of the fit), the link at the index, or its slope.
#'
#' The link at a new index value is the local linear Gaussian-kernel
#' smoother of the training response on the training index with the
#' bandwidth of the fit ([local_linear()]). Inside the range of the training
#' index each point gets its own local line; beyond it the curve continues
#' along a line fitted at the nearer end of the range, with the bandwidth
#' widened to the distance extrapolated, \eqn{\max(h, |t - e|)}{max(h, |t - e|)}
#' at index value t and end e: at the end itself this is the end's local
#' line, so the curve is continuous, and the further a prediction reaches,
#' the more of the data the slope it follows rests on (far out, the
#' weighted least-squares line of the whole index). A line of bandwidth h
#' at an end rests on the few observations within h of it, and its slope
#' error grows with the distance it is followed.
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
#' range of the training index the line about the nearer end, with its
#' widened bandwidth, is followed, and so are its weights. With independent errors of variance \eqn{\sigma^2 / w_i}{sigma^2 / w_i}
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
#' The sums run over blocks of evaluation points, so memory stays linear in
#' the number of observations; the time is that of one smoother pass over
#' the training data for the new points plus one over the training points
#' (for \eqn{\nu}).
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
    x <- new_predictors(object, newdata)
    ok <- stats::complete.cases(x)
    if (!all(is.finite(x[ok, ])))
      stop_arg("`newdata` must contain only finite values")
    u <- rep(NA_real_, nrow(x))
    xs <- sweep(sweep(x[ok, , drop = FALSE], 2L, object$center), 2L, object$scale, "/")
    u[ok] <- drop(xs %*% object$beta)
    rn <- rownames(x)
    out <- u
    if (type != "index" && constant_fit(object)) {
      # The constant model: the link is the weighted mean at every index
      # value, and its slope is zero.
      out[ok] <- if (type == "response") object$fitted.values[1L] else 0
    } else if (type != "index") {
      link <- link_at(object$index, object$y, fit_weights(object), object$h,
                      u[ok], engine = object$engine %||% "exact")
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
  se[ok] <- v$sigma * sqrt(link_weights_sq(object, u[ok], slope = type == "slope"))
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

# The bandwidths of the lines of the link at index values t: h inside the
# range of the training index u, and beyond it h widened to the distance
# from the nearer end, max(h, |t - e|).
line_bandwidth <- function(u, h, t) {
  e <- pmin(pmax(t, min(u)), max(u))
  pmax(h, abs(t - e))
}

# The fitted link and its slope at index values t (list(level, slope)):
# the engine's local lines inside the range of the training index u, and
# beyond it the lines about the nearer end with the widened bandwidth of
# line_bandwidth(), from their equivalent kernels (n weights per point,
# formed a block of points at a time).
link_at <- function(u, y, w, h, t, engine = "exact", workspace = NULL) {
  r <- engine_link(u, y, w, h, t, extrapolate = TRUE, engine = engine,
                   workspace = workspace)
  out <- which(t < min(u) | t > max(u))
  block <- max(1L, 65536L %/% length(u))
  for (first in seq(1L, by = block, length.out = ceiling(length(out) / block))) {
    J <- out[first:min(length(out), first + block - 1L)]
    r$level[J] <- colSums(equivalent_kernel(u, w, h, t[J]) * y)
    r$slope[J] <- colSums(equivalent_kernel(u, w, h, t[J], slope = TRUE) * y)
  }
  r
}

# The equivalent-kernel weights of the fitted link at index values t, as
# link_at() evaluates it: a matrix with one column per point of t, for one
# block of points.  Inside the range of the training index the local line
# is centred at t itself; beyond it the line about the nearer end e with
# the widened bandwidth of line_bandwidth() is followed, so its kernel is
# centred at e and the line is evaluated at t:
# l_i(t) = k_i / S0 + (t - ubar) k_i (u_i - ubar) / Suu, with the kernel
# k_i = w_i exp(-(u_i - c)^2 / (2 h_t^2)) about the centre c.
# The sums are taken in the coordinate d = u - c, which keeps them accurate
# when the index lies far from 0.  With slope = TRUE the weights of the
# slope, k_i (u_i - ubar) / Suu.
equivalent_kernel <- function(u, w, h, t, slope = FALSE, extrapolate = TRUE) {
  n <- length(u)
  centre <- t
  if (extrapolate) {
    lo <- min(u); hi <- max(u)
    centre[t < lo] <- lo
    centre[t > hi] <- hi
  }
  hh <- if (extrapolate) line_bandwidth(u, h, t) else rep(h, length(t))
  D <- outer(u, centre, "-")
  K <- w * exp(-0.5 * D^2 / rep(hh * hh, each = n))
  S0 <- colSums(K)
  dbar <- colSums(K * D) / S0
  Dc <- D - rep(dbar, each = n)
  KD <- K * Dc
  Suu <- colSums(KD * Dc)
  if (slope) return(KD / rep(Suu, each = n))
  K / rep(S0, each = n) + KD * rep((t - centre - dbar) / Suu, each = n)
}

# sum_i l_i(t)^2 / w_i at every point of t (observations of weight 0 have
# l_i = 0 and add nothing), block by block: at most about 2^16 numbers per
# temporary, whatever the number of observations and points.  The cost is
# n exponentials per point; the kernel sums S0, S1, S2 and those of the
# squared weights are what a faster kernel engine would supply for large n
# (sum_i l_i^2 / w_i expands into kernel sums of k_i^2 / w_i times
# 1, d_i and d_i^2).
link_weights_sq <- function(object, t, slope = FALSE, extrapolate = TRUE) {
  u <- object$index
  w <- fit_weights(object)
  n <- length(u)
  # The constant model's link is the weighted mean, l_i = w_i / sum(w), so
  # sum_i l_i^2 / w_i = 1 / sum(w); its slope is zero, not estimated.
  if (constant_fit(object))
    return(rep(if (slope) 0 else 1 / sum(w), length(t)))
  pos <- w > 0
  inv <- ifelse(pos, 1 / w, 0)
  out <- double(length(t))
  block <- max(1L, 65536L %/% n)
  for (first in seq(1L, by = block, length.out = ceiling(length(t) / block))) {
    J <- first:min(length(t), first + block - 1L)
    L <- equivalent_kernel(u, w, object$h, t[J], slope, extrapolate)
    out[J] <- colSums(L^2 * inv)
  }
  out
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
  tr <- smoother_traces(u, w, object$h)
  trL <- tr[["trL"]]
  df <- sum(pos) - 2 * trL + tr[["trLL"]]
  rs <- scaled_ss(object$residuals[pos], w[pos])
  # A bandwidth so small that the smoother nearly interpolates leaves no
  # residual degrees of freedom to estimate the error variance from.
  if (!(df > 0.5)) {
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
#   L_ii = w_i (1 / S0 + dbar^2 / Suu),  sum_j L_ij^2 / w_j = colSums(L^2 / w),
# so the sums are integrals of smooth functions of the index against the
# weights.  Up to `exact_max` observations they are summed term by term.
# Beyond, the index is cut into bins of width h / 20, each standing at its
# weighted mean with its weight sum, for the rows and for the columns of L
# alike, when that at least halves the number of terms.  A bin's spread
# about its mean, at most h / 20, moves a kernel sum by a relative
# (1/20)^2 / 2 or less, and far less in the ratios that make L, where the
# second moments of neighbouring bins nearly cancel (bench/link-df.R
# measures the change in nu).
smoother_traces <- function(u, w, h, exact_max = 1000L) {
  pos <- w > 0
  u <- u[pos]
  w <- w[pos]
  n <- length(u)
  if (n > exact_max) {
    bin <- floor((u - min(u)) / (h / 20))
    if (length(unique(bin)) <= n / 2) {
      W <- vapply(split(w, bin), sum, 0)
      U <- vapply(split(w * u, bin), sum, 0) / W
      return(trace_sums(U, W, h))
    }
  }
  trace_sums(u, w, h)
}

# sum over the observations i of w_i (1 / S0 + dbar^2 / Suu) and of
# w_i sum_j L_ij^2 / w_j, the local line centred at u_i weighing
# observation j by w_j exp(-(u_j - u_i)^2 / (2 h^2)).  The centres are
# taken in sorted blocks of 64, each against the observations within 10 h
# of the block, beyond which a kernel value is below e^-50 of the centre's
# own (1): the cost is n times the observations within 10 h, not n^2.
trace_sums <- function(u, w, h) {
  o <- order(u)
  u <- u[o]
  w <- w[o]
  n <- length(u)
  trL <- 0
  trLL <- 0
  for (first in seq(1L, n, by = 64L)) {
    J <- first:min(n, first + 63L)
    I <- findInterval(u[J[1L]] - 10 * h, u, left.open = TRUE) + 1L
    I <- I:findInterval(u[J[length(J)]] + 10 * h, u)
    D <- outer(u[I], u[J], "-")
    K <- w[I] * exp(-0.5 * D^2 / (h * h))
    S0 <- colSums(K)
    dbar <- colSums(K * D) / S0
    Dc <- D - rep(dbar, each = length(I))
    KD <- K * Dc
    Suu <- colSums(KD * Dc)
    L <- K / rep(S0, each = length(I)) - KD * rep(dbar / Suu, each = length(I))
    trL <- trL + sum(w[J] * (1 / S0 + dbar^2 / Suu))
    trLL <- trLL + sum(w[J] * colSums(L^2 / w[I]))
  }
  c(trL = trL, trLL = trLL)
}

# Pointwise uncertainty of the fitted link at index values t, conditional on
# the fitted direction: a data frame with t, fit, se, lower and upper at the
# given confidence level (see predict.sindex: the standard errors of the
# local linear smoother, Student limits on the smoother's residual degrees
# of freedom).
link_band <- function(object, t, level = 0.95) {
  fit <- if (constant_fit(object)) rep(object$fitted.values[1L], length(t))
         else link_at(object$index, object$y, fit_weights(object), object$h, t,
                      engine = object$engine %||% "exact")$level
  v <- link_variance(object)
  se <- v$sigma * sqrt(link_weights_sq(object, t))
  q <- stats::qt(1 - (1 - level) / 2, v$df)
  data.frame(t = t, fit = fit, se = se, lower = fit - q * se, upper = fit + q * se)
}
