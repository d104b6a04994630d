# Methods for fitted single-index models.

method_label <- function(method)
  switch(method, plix = "penalised (plix)", smave = "sparse MAVE (smave)",
         sim = "least squares (sim)")

penalty_label <- function(object, digits = 4L) {
  if (object$method == "sim") return("none")
  level <- if (object$method == "smave") object$lambda else object$tau
  paste0(format(object$penalty, digits = digits), " of the zeroing level (",
         if (object$method == "smave") "lambda" else "tau", " = ",
         format(level, digits = digits), ")")
}

#' Print a fitted single-index model
#'
#' @param x a fitted `"sindex"` object.
#' @param digits number of significant digits.
#' @param ... unused.
#' @return `x`, invisibly.
#' @seealso [sindex()], [summary.sindex()]
#' @examples
#' print(sindex(y ~ ., data = sindex_sim))
#' @export
print.sindex <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Single-index model, ", method_label(x$method), ", n = ", x$nobs,
      ", p = ", length(x$coefficients), "\n", sep = "")
  cat("Direction (original scale, unit length):\n")
  print(x$coefficients, digits = digits)
  cat("\nBandwidth h = ", format(x$h, digits = digits), "; penalty ",
      penalty_label(x, digits), "\n", sep = "")
  cat(x$iterations, " iteration", if (x$iterations != 1L) "s",
      if (x$converged) ", converged" else ", NOT converged", "\n", sep = "")
  invisible(x)
}

#' Summarise a fitted single-index model
#'
#' @param object a fitted `"sindex"` object.
#' @param x a `"summary.sindex"` object.
#' @param digits number of significant digits.
#' @param ... unused.
#' @return `summary` returns an object of class `"summary.sindex"`, a list
#'   with `call`, `method`, `coefficients` (a matrix of the direction on the
#'   original and on the standardised scale), `selected` (names of the
#'   nonzero coefficients), `h`, `penalty`, `lambda`, `tau`, `penalty_max`,
#'   `iterations`, `converged`, `change`, `tol`, `nobs`, `rss`, `sigma` (the
#'   residual standard error \eqn{\sqrt{RSS/n}}{sqrt(RSS / n)}), `r.squared`
#'   (\eqn{1 - RSS/TSS}) and `residuals` (their five-number summary). The
#'   print method shows them and returns its argument invisibly.
#' @seealso [sindex()]
#' @examples
#' summary(sindex(y ~ ., data = sindex_sim))
#' @export
summary.sindex <- function(object, ...) {
  co <- cbind(coefficient = object$coefficients, standardized = object$beta)
  tss <- sum((object$y - mean(object$y))^2)
  r <- object$residuals
  structure(list(
    call = object$call, method = object$method, coefficients = co,
    selected = names(object$coefficients)[object$coefficients != 0],
    h = object$h, penalty = object$penalty, lambda = object$lambda,
    tau = object$tau, penalty_max = object$penalty_max,
    iterations = object$iterations, converged = object$converged,
    change = object$change, tol = object$tol, nobs = object$nobs,
    rss = object$rss, sigma = sqrt(object$rss / object$nobs),
    r.squared = 1 - object$rss / tss,
    residuals = stats::setNames(stats::quantile(r, names = FALSE),
                                c("Min", "1Q", "Median", "3Q", "Max"))),
    class = "summary.sindex")
}

#' @rdname summary.sindex
#' @export
print.summary.sindex <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Single-index model, ", method_label(x$method), ", n = ", x$nobs,
      "\n\nResiduals:\n", sep = "")
  print(x$residuals, digits = digits)
  cat("\nDirection (unit length; standardized = on the standardised predictors):\n")
  print(x$coefficients, digits = digits)
  p <- nrow(x$coefficients)
  cat("\nSelected variables (", length(x$selected), " of ", p, "): ",
      if (length(x$selected)) toString(x$selected) else "none", "\n", sep = "")
  cat("Bandwidth h = ", format(x$h, digits = digits), "\n", sep = "")
  cat("Penalty: ", penalty_label(x, digits), "\n", sep = "")
  cat("Iterations: ", x$iterations, if (x$converged) " (converged, " else
        " (NOT converged, ", "last change ", format(x$change, digits = 3L),
      ", tol ", format(x$tol, digits = 3L), ")\n", sep = "")
  cat("Residual standard error sqrt(RSS/n): ", format(x$sigma, digits = digits),
      " (RSS ", format(x$rss, digits = digits), "); R-squared ",
      format(x$r.squared, digits = digits), "\n", sep = "")
  invisible(x)
}

#' Coefficients, fitted values and residuals of a single-index model
#'
#' `coef` gives the direction on the original scale of the predictors (unit
#' length, largest absolute value positive, named); with
#' `standardized = TRUE` the direction on the standardised scale, which is
#' the one that multiplies the standardised predictors into the index.
#' `fitted` gives the fitted link at the training index, `residuals` the
#' response minus the fitted values. A formula fit with
#' `na.action = na.exclude` pads both (and [predict.sindex()] without
#' `newdata`) with `NA` at the excluded observations.
#'
#' @param object a fitted `"sindex"` object.
#' @param standardized logical: the direction on the standardised scale?
#' @param ... unused.
#' @return A named numeric vector.
#' @seealso [sindex()], [predict.sindex()]
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' coef(fit)
#' all.equal(fitted(fit) + residuals(fit), sindex_sim$y, check.attributes = FALSE)
#' @export
coef.sindex <- function(object, standardized = FALSE, ...) {
  if (isTRUE(standardized)) object$beta else object$coefficients
}

#' @rdname coef.sindex
#' @export
fitted.sindex <- function(object, ...)
  stats::napredict(object$na.action, object$fitted.values)

#' @rdname coef.sindex
#' @export
residuals.sindex <- function(object, ...)
  stats::naresid(object$na.action, object$residuals)

#' Plot a fitted single-index model
#'
#' Panel 1 shows the response against the fitted index with the fitted link
#' (the local linear smoother); panel 2 the coefficients of the direction on
#' the original scale, selected variables filled, zero ones open. Both
#' panels side by side unless the device already has a multi-panel layout.
#'
#' @param x a fitted `"sindex"` object.
#' @param which the panels to draw: 1 (link), 2 (coefficients) or both.
#' @param ... graphical parameters passed to the first panel's [plot()].
#' @return `x`, invisibly.
#' @seealso [sindex()]
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' plot(fit)
#' plot(fit, which = 1)
#' @export
plot.sindex <- function(x, which = c(1L, 2L), ...) {
  if (!is.numeric(which) || length(which) < 1L || anyNA(which) ||
      !all(which %in% 1:2))
    stop_arg("`which` must be a subset of 1:2")
  which <- sort(unique(as.integer(which)))
  if (length(which) == 2L && all(par("mfrow") == c(1L, 1L))) {
    op <- par(mfrow = c(1L, 2L))
    on.exit(par(op), add = TRUE)
  }
  if (1L %in% which) {
    u <- x$index
    grid <- seq(min(u), max(u), length.out = 201L)
    g <- loclin_eval(u, x$y, x$h, rep(1, length(u)), grid, extrapolate = FALSE)
    plot(u, x$y, xlab = "index", ylab = "response", col = "grey40",
         main = "Fitted link", ...)
    lines(grid, g$level, lwd = 2, col = "firebrick")
  }
  if (2L %in% which) {
    co <- x$coefficients
    p <- length(co)
    lim <- c(-1, 1) * max(abs(co))
    plot(seq_len(p), co, type = "n", ylim = lim, xaxt = "n", xlab = "",
         ylab = "coefficient", main = "Direction (original scale)")
    abline(h = 0, col = "grey60")
    segments(seq_len(p), 0, seq_len(p), co)
    points(seq_len(p), co, pch = ifelse(co != 0, 19, 1))
    axis(1, at = seq_len(p), labels = names(co), las = 2, cex.axis = 0.8)
  }
  invisible(x)
}
