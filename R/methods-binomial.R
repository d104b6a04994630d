#' Binary single-index models
#'
#' `sindex(x, y, family = "binomial")` fits
#' \eqn{P(y = 1 \mid x) = g(x^\top\beta)}{P(y = 1 | x) = g(x'beta)} with a
#' smooth link \eqn{g} into (0, 1) and a unit direction
#' \eqn{\beta}{beta}, selected by the lasso. The response may be 0/1, a
#' logical or a factor with two levels, the second the event (as in
#' [glm()]).
#'
#' @section The fit:
#' \describe{
#'   \item{Link}{By local likelihood: at every point of the index the local
#'     linear logistic fit
#'     \eqn{\max_{a,b} \sum_i w_i K_h(u_i - t)\,\ell(y_i; a + b(u_i - t))}{max_{a,b} sum_i w_i K_h(u_i - t) l(y_i; a + b (u_i - t))},
#'     \eqn{\ell}{l} the Bernoulli log-likelihood on the logit scale and
#'     \eqn{K_h}{K_h} the Gaussian kernel (Newton's method at each point;
#'     Fan, Heckman and Wand 1995). The fitted probability is
#'     \eqn{\mathrm{expit}(a)}{expit(a)}, inside (0, 1) by construction. A
#'     small ridge on the local slope (a relative \eqn{10^{-3}}{1e-3} of its
#'     information) keeps it finite where the classes are separated along
#'     the index, and the local logit is held within
#'     \eqn{\pm\log(10^5)}{+-log(1e5)}, so that the probabilities lie in
#'     \eqn{[10^{-5}, 1 - 10^{-5}]}{[1e-5, 1 - 1e-5]}, the bounds glmnet
#'     puts on its deviance; a fit that reaches them warns.}
#'   \item{Direction}{By iteratively reweighted local lines: at the current
#'     direction the local logistic fits at the observations give the
#'     binomial working weights \eqn{v_i = p_i(1 - p_i)}{v_i = p_i (1 - p_i)}
#'     and working responses \eqn{z_i = \eta_i + (y_i - p_i)/v_i}{z_i = eta_i + (y_i - p_i) / v_i};
#'     a few iterations of the gaussian fit on \eqn{z}{z} with weights
#'     \eqn{w_i v_i}{w_i v_i} (its local lines, index step and lasso, see
#'     [sindex()]) move the direction, and the rounds repeat until the
#'     direction changes by less than `tol`. The local lines of \eqn{z}{z}
#'     are a Newton step of the local likelihood, so the fixed point is the
#'     local-likelihood form of the minimum average variance estimator
#'     (Xia et al. 2002) with the lasso on the index step.}
#'   \item{Start and bandwidth}{The start (outer product of gradients,
#'     linear, principal Hessian direction) and the bandwidth (0.5 to 8
#'     times Silverman's rule; for the sparse methods with more than n / 20
#'     predictors, 2 to 8 times, since there the unpenalised direction
#'     fitted at a small bandwidth bends the index to the noise and the
#'     selection made at it keeps noise variables) of smallest leave-one-out
#'     deviance; after
#'     selection the bandwidth is chosen again among 0.5 to 32 times the
#'     rule at the selected index (at 32 times the link is nearly the
#'     linear logistic model on the index). With fewer than 40 observations
#'     in the smaller class every choice starts at 2 times the rule.}
#'   \item{Penalty}{`penalty` is a fraction of the level at which the index
#'     step from the unpenalised fit is zero; `penalty = NULL` walks 20
#'     fractions from 1 to 0.001, each fit started from the one before, and
#'     takes the one with the smallest leave-one-out deviance plus
#'     \eqn{\log(n)}{log(n)} per selected variable. The adaptive weights
#'     (`adaptive = TRUE`) come from a first lasso path on the working
#'     problem of the unpenalised fit. `relax`, `tune_rows` and several
#'     penalty fractions are not available for this family yet.}
#'   \item{Engines}{With `engine = "exact"` every local fit maximises its
#'     local likelihood over all observations (time of order \eqn{n^2}{n^2}
#'     per pass). `engine = "fast"` computes the link in time linear in n
#'     by local scoring (Hastie and Tibshirani 1990): rounds of local lines
#'     of the working responses, each from the fast Gauss transform of the
#'     gaussian fit, to their fixed point, which solves the local likelihood
#'     equations with the probabilities linearised about the fitted logits.
#'     Its probabilities are within a mean 0.002 of the exact ones at the
#'     rule's bandwidth, 0.01 to 0.02 at 2 to 4 times it on a curved link;
#'     its leave-one-out deviance is somewhat optimistic below the rule's
#'     bandwidth. `engine = "auto"` takes the exact link up to 5000
#'     observations and the fast index steps from `exact_rows` (1000) on.}
#'   \item{Degrees of freedom}{`edf` is the trace of the smoother's
#'     influence matrix at the fit (the sum of each observation's influence
#'     on its own fitted probability, as for the final IRLS step of a local
#'     likelihood fit); `df`, used by [logLik()] and [AIC()], adds the
#'     k - 1 free coefficients of a unit direction on k selected
#'     variables.}
#' }
#'
#' @section Methods:
#' `print` shows the deviance explained; `predict(type = "link")` is the
#' index, `"response"` the probability and `"class"` the more likely class;
#' `residuals(type = c("deviance", "pearson", "response"))`; `logLik`,
#' `deviance`, `AIC` and `BIC`; `plot` draws the fitted probability curve
#' against the index with its pointwise band and the observations as rugs
#' at 0 and 1; `predict(type = "response", se.fit = TRUE)` gives standard
#' errors of the probabilities. `coef` and `fitted` (probabilities) are
#' those of [sindex()].
#'
#' @references
#' Hastie, T. J. and Tibshirani, R. J. (1990). \emph{Generalized Additive
#' Models}. Chapman and Hall, London.
#'
#' Fan, J., Heckman, N. E. and Wand, M. P. (1995). Local polynomial kernel
#' regression for generalized linear models and quasi-likelihood functions.
#' \emph{Journal of the American Statistical Association} 90, 141--150.
#'
#' Xia, Y., Tong, H., Li, W. K. and Zhu, L.-X. (2002). An adaptive
#' estimation of dimension reduction space. \emph{Journal of the Royal
#' Statistical Society B} 64, 363--410.
#' @name sindex_binomial
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   data(Pima.tr, package = "MASS")
#'   fit <- sindex(type ~ ., data = Pima.tr, family = "binomial")
#'   fit
#'   head(predict(fit, MASS::Pima.te, type = "response"))
#'   table(predicted = predict(fit, MASS::Pima.te, type = "class"),
#'         observed = MASS::Pima.te$type)
#'   plot(fit)
#' }
NULL

#' @rdname sindex_binomial
#' @param x,object a fitted `"sindex_binomial"` object.
#' @param digits number of significant digits.
#' @param scale `"standardized"` or `"original"`: the scale of the direction
#'   shown.
#' @param ... unused; any argument here is an error.
#' @export
print.sindex_binomial <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  scale = c("standardized", "original"), ...) {
  check_method_dots(list(...), "print", takes = c("digits", "scale"))
  scale <- check_choice(scale, c("standardized", "original"), "scale")
  b <- if (scale == "standardized") x$beta else x$coefficients
  names(b) <- names(x$coefficients)
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Binary single-index model (local logistic link), ",
      method_label(x$method), ", n = ", x$nobs, ", p = ", length(b),
      engine_label(x),
      if (is.character(x$link_engine) && !identical(x$link_engine, x$engine))
        paste0(" (link ", x$link_engine, ")"), "\n", sep = "")
  cat("Event: ", x$levels[2L], " (", format(sum(x$prior.weights * x$y), digits = digits),
      " of ", format(sum(x$prior.weights), digits = digits), ")\n", sep = "")
  print_direction(x, b, scale, digits)
  if (isTRUE(x$zero)) cat("The direction is zero: the constant model\n")
  else cat(x$rounds, " reweighting round", if (!identical(x$rounds, 1L)) "s",
           " (", x$iterations, " index steps), ",
           if (isTRUE(x$converged)) "converged" else "NOT converged",
           if (is.character(x$start_method)) paste0("; start: ", x$start_method),
           "\n", sep = "")
  cat("Deviance ", format(x$deviance, digits = digits), " on ",
      format(x$nobs - x$df, digits = digits), " residual df (null ",
      format(x$null.deviance, digits = digits), "); deviance explained ",
      format(100 * (1 - x$deviance / x$null.deviance), digits = digits),
      "%; AIC ", format(x$deviance + 2 * x$df, digits = digits), "\n", sep = "")
  invisible(x)
}

#' @rdname sindex_binomial
#' @export
summary.sindex_binomial <- function(object, ...) {
  check_method_dots(list(...), "summary")
  co <- cbind(coefficient = object$coefficients, standardized = object$beta)
  structure(list(fit = object, coefficients = co,
                 deviance.resid = stats::setNames(
                   stats::quantile(residuals(object), names = FALSE),
                   c("Min", "1Q", "Median", "3Q", "Max"))),
            class = "summary.sindex_binomial")
}

#' @rdname sindex_binomial
#' @export
print.summary.sindex_binomial <- function(x, digits = max(3L, getOption("digits") - 3L),
                                          ...) {
  check_method_dots(list(...), "print", takes = "digits")
  print(x$fit, digits = digits)
  cat("\nDeviance residuals:\n")
  print(x$deviance.resid, digits = digits)
  cat("\nDirection (unit length on each scale):\n")
  print(x$coefficients, digits = digits)
  cat("\nSmoother degrees of freedom ", format(x$fit$edf, digits = digits),
      "; model degrees of freedom ", format(x$fit$df, digits = digits), "\n",
      sep = "")
  invisible(x)
}

#' @rdname sindex_binomial
#' @param newdata new predictors (a matrix, or a data frame for a fit by
#'   formula); omitted, the training data.
#' @param type `"link"` (the index), `"response"` (the probability of the
#'   event) or `"class"` (the class of probability above 1/2, a factor with
#'   the levels of the response).
#' @param se.fit logical: with `type = "response"`, also the standard error
#'   of each probability (given the direction; the sandwich standard error of
#'   the fitted logit times p (1 - p)), returned as `list(fit, se.fit)` as
#'   [predict.glm()] does.
#' @details Beyond the range of the training index the local logistic
#'   lines at its two ends are continued on the logit scale, so that the
#'   probabilities go on monotonically towards 0 or 1 (within the bounds
#'   of the local logit).
#' @export
predict.sindex_binomial <- function(object, newdata, type = c("link", "response", "class"),
                                    se.fit = FALSE, ...) {
  if (...length())
    check_method_dots(list(...), "predict.sindex_binomial",
                      takes = c("newdata", "type", "se.fit"))
  type <- check_choice(type, c("link", "response", "class"), "type")
  se.fit <- check_flag(se.fit, "se.fit")
  if (se.fit && type != "response")
    stop_arg("`se.fit = TRUE` needs type = \"response\" (the index of type ",
             "\"link\" is known given the direction; classes have none)")
  if (missing(newdata) || is.null(newdata)) {
    u <- object$index
    p <- object$fitted.values
  } else {
    u <- new_index(object, newdata)
    ok <- !is.na(u)
    p <- u
    if (type != "link") p[ok] <- binomial_prob_at(object, u[ok])
  }
  out <- switch(type, link = u, response = p,
                class = factor(object$levels[1L + (p > 0.5)], levels = object$levels))
  names(out) <- names(u)
  se <- NULL
  if (se.fit) {
    se <- rep(NA_real_, length(u))
    ok <- !is.na(u)
    se[ok] <- binomial_band(object, u[ok])$se.fit
    names(se) <- names(u)
  }
  if (missing(newdata) || is.null(newdata)) {
    out <- stats::napredict(object$na.action, out)
    if (se.fit) se <- stats::napredict(object$na.action, se)
  }
  if (se.fit) list(fit = out, se.fit = se) else out
}

# The fitted probability at index values t: the local logistic fit at points
# inside the range of the training index, the end lines continued on the
# logit scale beyond it.
binomial_prob_at <- function(object, t) {
  if (isTRUE(object$zero)) return(rep(object$fitted.values[1L], length(t)))
  u <- object$index
  lo <- min(u); hi <- max(u)
  tt <- pmin(pmax(t, lo), hi)
  ll <- local_logit(u, object$y, object$prior.weights, object$h, t = c(tt, lo, hi),
                    engine = object$link_engine %||% "exact")
  m <- length(t)
  eta <- ll$eta[seq_len(m)]
  below <- t < lo
  above <- t > hi
  eta[below] <- ll$eta[m + 1L] + ll$slope[m + 1L] * (t[below] - lo)
  eta[above] <- ll$eta[m + 2L] + ll$slope[m + 2L] * (t[above] - hi)
  stats::plogis(pmin(pmax(eta, -binomial_logit_max), binomial_logit_max))
}

# The standard error of the fitted logit at index values t, given the
# direction: the sandwich variance of the local logistic line,
# e' H^-1 M H^-1 e, with H = sum_i w_i K_i v_i(t) X_i X_i' (plus the slope
# ridge) the information of the line at its centre c (t itself, or beyond
# the range of the index the nearer end, whose line is continued),
# v_i(t) = p_i(t) (1 - p_i(t)) on the line's own probabilities,
# M = sum_i w_i K_i^2 p_i (1 - p_i) X_i X_i' the variance of its score with
# the variance of y_i from the fitted probability at observation i (weights
# count as copies of an observation), X_i = (1, u_i - c) and
# e = (1, t - c).  It ignores the smoothing bias, as the bands of mgcv and
# of local polynomial fits do.  The constant model: the logit of the share
# of events, 1 / sqrt(sum(w) p (1 - p)).
binomial_se_logit <- function(object, t) {
  w <- object$prior.weights
  if (isTRUE(object$zero)) {
    p <- unname(object$fitted.values[1L])
    return(rep(1 / sqrt(sum(w) * p * (1 - p)), length(t)))
  }
  u <- object$index
  h <- object$h
  lo <- min(u); hi <- max(u)
  centre <- pmin(pmax(t, lo), hi)
  ll <- local_logit(u, object$y, w, h, t = centre,
                    engine = object$link_engine %||% "exact")
  pf <- unname(object$fitted.values)
  vy <- pf * (1 - pf)
  se <- numeric(length(t))
  # Blocks of points, so that the n x block matrices stay small.
  block <- max(1L, 2^20 %/% length(u))
  for (first in seq(1L, length(t), by = block)) {
    J <- first:min(length(t), first + block - 1L)
    D <- outer(u, centre[J], "-")
    # The kernel scaled by its largest term in each column (the variance
    # does not change when every weight of a point is scaled alike).
    E <- -0.5 * (D / h)^2
    K <- exp(E - rep(apply(E, 2L, max), each = length(u)))
    k <- w * K
    P <- stats::plogis(rep(ll$eta[J], each = length(u)) + rep(ll$slope[J], each = length(u)) * D)
    V <- k * P * (1 - P)
    S0 <- colSums(k)
    H00 <- colSums(V)
    H01 <- colSums(V * D)
    H11 <- colSums(V * D^2) + binomial_ridge * S0 * h^2
    M <- k * K * vy
    M00 <- colSums(M)
    M01 <- colSums(M * D)
    M11 <- colSums(M * D^2)
    det <- H00 * H11 - H01^2
    e1 <- t[J] - centre[J]
    # g = H^-1 e, then g' M g.
    g0 <- (H11 - H01 * e1) / det
    g1 <- (H00 * e1 - H01) / det
    se[J] <- sqrt(pmax(g0^2 * M00 + 2 * g0 * g1 * M01 + g1^2 * M11, 0))
  }
  se
}

# The pointwise band of the fitted probability at index values t: the
# score (Wilson) interval of a proportion p with the local effective sample
# size m(t) = 1 / (p (1 - p) se^2) that the sandwich standard error se of
# the fitted logit implies (for a local mean, m is (sum k)^2 / sum k^2).
# Inside the data it is the Wald interval on the logit scale to first
# order; where the fitted probability nears 0 or 1 (a stretch of one class,
# the logit on its bound) the Wald interval spans all of (0, 1), while the
# score interval stays near the observed share, as for a binomial count.
binomial_band <- function(object, t, level = 0.95) {
  p <- binomial_prob_at(object, t)
  se <- binomial_se_logit(object, t)
  z <- stats::qnorm(0.5 + level / 2)
  m <- 1 / (p * (1 - p) * se^2)
  centre <- (p + z^2 / (2 * m)) / (1 + z^2 / m)
  half <- z / (1 + z^2 / m) * sqrt(p * (1 - p) / m + z^2 / (4 * m^2))
  list(fit = p, lower = pmax(centre - half, 0), upper = pmin(centre + half, 1),
       se.fit = p * (1 - p) * se)
}

#' @rdname sindex_binomial
#' @export
residuals.sindex_binomial <- function(object, type = c("deviance", "pearson", "response"),
                                      ...) {
  if (...length()) check_method_dots(list(...), "residuals", takes = "type")
  type <- check_choice(type, c("deviance", "pearson", "response"), "type")
  y <- object$y
  p <- object$fitted.values
  w <- object$prior.weights
  r <- switch(type,
    response = y - p,
    pearson = (y - p) * sqrt(w) / sqrt(p * (1 - p)),
    deviance = {
      lo <- stats::plogis(-binomial_logit_max)
      pc <- pmin(pmax(p, lo), 1 - lo)
      sign(y - p) * sqrt(-2 * w * (y * log(pc) + (1 - y) * log1p(-pc)))
    })
  stats::napredict(object$na.action, stats::setNames(r, names(p)))
}

#' @rdname sindex_binomial
#' @export
logLik.sindex_binomial <- function(object, ...) {
  structure(-object$deviance / 2, df = object$df,
            nobs = sum(object$prior.weights > 0), class = "logLik")
}

#' @rdname sindex_binomial
#' @export
deviance.sindex_binomial <- function(object, ...) object$deviance

#' @rdname sindex_binomial
#' @param jitter logical: also draw the observations as points at 0 and 1,
#'   jittered vertically?
#' @param band logical: draw the pointwise band of the fitted probability?
#' @param level the confidence level of the band.
#' @details The band of `plot()` is pointwise and given the fitted direction.
#'   The sandwich standard error of the fitted logit (the variance of the
#'   local logistic line's score, from the fitted probabilities, through the
#'   inverse of its information) gives the local effective number of
#'   observations, and the band is the score (Wilson) interval of a
#'   proportion with that many: inside the data the Wald interval on the
#'   logit scale to first order, and near a probability of 0 or 1 (a stretch
#'   of the index with one class only) an interval near the observed share
#'   rather than all of (0, 1). It stays inside (0, 1). Like the bands of
#'   local polynomial and penalised spline fits it leaves out the smoothing
#'   bias, and the uncertainty of the direction; for the latter see
#'   [sindex_boot()].
#' @export
plot.sindex_binomial <- function(x, jitter = FALSE, band = TRUE, level = 0.95, ...) {
  dots <- list(...)
  check_plot_dots(dots, "plot", takes = c("jitter", "band", "level"))
  jitter <- check_flag(jitter, "jitter")
  band <- check_flag(band, "band")
  level <- check_scalar(level, "level", positive = TRUE)
  if (level >= 1) stop_arg("`level` must lie between 0 and 1")
  u <- x$index
  grid <- if (isTRUE(x$zero)) c(-1, 1) else seq(min(u), max(u), length.out = 201L)
  g <- binomial_prob_at(x, grid)
  defaults <- list(x = grid, y = g, type = "n", ylim = c(0, 1),
                   xlab = "index (standardised predictors)",
                   ylab = paste0("P(", x$levels[2L], ")"),
                   main = "Fitted probability")
  args <- utils::modifyList(defaults, dots)
  do.call(graphics::plot, args)
  graphics::abline(h = c(0, 1), col = "grey85")
  col <- dots[["col"]] %||% "firebrick"
  if (band) {
    b <- binomial_band(x, grid, level)
    graphics::polygon(c(grid, rev(grid)), c(b$lower, rev(b$upper)),
                      col = grDevices::adjustcolor(col, 0.2), border = NA)
  }
  if (jitter)
    graphics::points(u, abs(x$y - stats::runif(length(u), 0, 0.04)), pch = 20, cex = 0.5,
                     col = grDevices::adjustcolor("grey30", 0.5))
  graphics::rug(u[x$y == 0], side = 1, col = "grey30")
  graphics::rug(u[x$y == 1], side = 3, col = "grey30")
  graphics::lines(grid, g, lwd = 2, col = col)
  invisible(x)
}
