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
#' against the index with the observations as rugs at 0 and 1. `coef` and
#' `fitted` (probabilities) are those of [sindex()].
#'
#' @references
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
      method_label(x$method), ", n = ", x$nobs, ", p = ", length(b), "\n",
      sep = "")
  cat("Event: ", x$levels[2L], " (", format(sum(x$prior.weights * x$y), digits = digits),
      " of ", format(sum(x$prior.weights), digits = digits), ")\n", sep = "")
  cat(selected_line(x$coefficients))
  shown <- if (length(b) > 20L) b[b != 0] else b
  cat("Direction (", if (scale == "standardized") "standardised" else "original",
      " scale, unit length", if (length(shown) < length(b))
        paste0("; the ", length(shown), " nonzero of ", length(b)), "):\n", sep = "")
  print(shown, digits = digits)
  cat("\nBandwidth h = ", format(x$h, digits = digits), "; penalty ",
      penalty_label(x, digits), "\n", sep = "")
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
#' @details Beyond the range of the training index the local logistic
#'   lines at its two ends are continued on the logit scale, so that the
#'   probabilities go on monotonically towards 0 or 1 (within the bounds
#'   of the local logit).
#' @export
predict.sindex_binomial <- function(object, newdata, type = c("link", "response", "class"),
                                    ...) {
  if (...length())
    check_method_dots(list(...), "predict.sindex_binomial",
                      takes = c("newdata", "type"))
  type <- check_choice(type, c("link", "response", "class"), "type")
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
  if (missing(newdata) || is.null(newdata))
    out <- stats::napredict(object$na.action, out)
  out
}

# The fitted probability at index values t: the local logistic fit at points
# inside the range of the training index, the end lines continued on the
# logit scale beyond it.
binomial_prob_at <- function(object, t) {
  if (isTRUE(object$zero)) return(rep(object$fitted.values[1L], length(t)))
  u <- object$index
  lo <- min(u); hi <- max(u)
  tt <- pmin(pmax(t, lo), hi)
  ll <- local_logit(u, object$y, object$prior.weights, object$h, t = c(tt, lo, hi))
  m <- length(t)
  eta <- ll$eta[seq_len(m)]
  below <- t < lo
  above <- t > hi
  eta[below] <- ll$eta[m + 1L] + ll$slope[m + 1L] * (t[below] - lo)
  eta[above] <- ll$eta[m + 2L] + ll$slope[m + 2L] * (t[above] - hi)
  stats::plogis(pmin(pmax(eta, -binomial_logit_max), binomial_logit_max))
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
#' @export
plot.sindex_binomial <- function(x, jitter = FALSE, ...) {
  dots <- list(...)
  check_plot_dots(dots, "plot", takes = "jitter")
  jitter <- check_flag(jitter, "jitter")
  u <- x$index
  grid <- seq(min(u), max(u), length.out = 201L)
  g <- binomial_prob_at(x, grid)
  defaults <- list(x = grid, y = g, type = "n", ylim = c(0, 1),
                   xlab = "index (standardised predictors)",
                   ylab = paste0("P(", x$levels[2L], ")"),
                   main = "Fitted probability")
  args <- utils::modifyList(defaults, dots)
  do.call(graphics::plot, args)
  graphics::abline(h = c(0, 1), col = "grey85")
  col <- dots[["col"]] %||% "firebrick"
  if (jitter)
    points(u, abs(x$y - stats::runif(length(u), 0, 0.04)), pch = 20, cex = 0.5,
           col = grDevices::adjustcolor("grey30", 0.5))
  graphics::rug(u[x$y == 0], side = 1, col = "grey30")
  graphics::rug(u[x$y == 1], side = 3, col = "grey30")
  lines(grid, g, lwd = 2, col = col)
  invisible(x)
}
