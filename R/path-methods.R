# Penalty paths: sindex() with several penalty fractions returns the fits
# along them, walked from the largest penalty down, each started from the
# one before.

# The "sindex_path" object: the directions at every fraction (penalised and
# relaxed, on the standardised scale), what each fit did, and what it takes
# to finish a fit at any fraction (the standardised problem and its
# constants).
new_sindex_path <- function(res, prob, pr, base, cl, method, weights) {
  pa <- res$path
  vnames <- pr$vnames
  dimnames(pa$beta) <- dimnames(pa$relaxed) <-
    list(vnames, format(pa$fraction, digits = 4L))
  structure(list(
    penalty = pa$fraction, level = pa$level, level_max = pa$level_max,
    beta = pa$beta, relaxed = pa$relaxed, relax = pa$relax,
    df = colSums(pa$relaxed != 0), info = pa$info, cvm = pa$cvm,
    cvsd = pa$cvsd, method = method, h = res$prob$h, omega = pa$omega,
    prob = res$prob, problem = pr, base = base, weights = weights,
    nobs = nrow(prob$x), call = cl), class = "sindex_path")
}

# The "sindex" fit at penalty fraction s of a path: the stored fit when s is
# on the path; otherwise the fit at s started from the path's fit at the
# nearest larger fraction (relaxed on its support when the path is).
path_fit <- function(object, s) {
  s <- check_scalar(s, "s", nonnegative = TRUE, max = 1)
  prob <- object$prob
  k <- match(s, object$penalty)
  if (!is.na(k)) {
    i <- object$info[k, ]
    r <- list(beta = object$relaxed[, k], zero = i$zero, converged = i$converged,
              iterations = i$iterations, change = i$change, damped = i$damped)
  } else {
    above <- which(object$penalty > s)
    warm <- if (length(above)) object$beta[, max(above)] else double(0)
    # From the path's fit at the nearest larger fraction; without one (or
    # when it is zero), from the unpenalised direction through the entry
    # step that a dense start needs.
    on_path <- length(warm) && any(warm != 0)
    if (!on_path) warm <- object$base$fit$beta
    level <- s * object$level_max
    r <- if (level >= object$level_max)
      list(beta = double(length(warm)), zero = TRUE, converged = TRUE,
           iterations = 0L, change = 0)
    else if (on_path) fit_level(prob, level, warm)
    else fit_from(prob, level, warm)
    if (object$relax && !isTRUE(r$zero)) r <- relaxed_fit(prob, r$beta)
  }
  res <- list(prob = prob, path = list(
    fraction = object$penalty, level = object$level, beta = object$beta,
    relaxed = object$relaxed, relax = object$relax, info = object$info,
    cvm = object$cvm, cvsd = object$cvsd,
    chosen = if (is.na(k)) NA_integer_ else k,
    level_max = object$level_max, omega = object$omega))
  if (is.na(k)) res$path$level <- c(res$path$level)
  cl <- object$call
  cl$penalty <- s
  fit <- suppressWarnings(finish_fit(r, prob, object$problem, object$base, res,
                                     cl, object$method, penalty = s,
                                     weights = object$weights))
  if (is.na(k)) {
    lev <- s * object$level_max
    yunit <- if (object$method == "smave") object$problem$yscale^2
             else object$problem$yscale
    if (object$method == "smave") fit$lambda <- lev * yunit
    else fit$tau <- lev * yunit
  }
  for (nm in c("terms", "xlevels", "contrasts", "na.action"))
    fit[[nm]] <- object[[nm]]
  # A robust path was walked without its gross errors (R/robust.R).
  fit$robustness <- object$robustness
  fit
}

# The fractions s of a path method: all of the path when NULL.
path_s <- function(object, s) {
  if (is.null(s)) return(object$penalty)
  check_grid(s, "s", nonnegative = TRUE, max = 1)
}

#' Penalty paths of sparse single-index fits
#'
#' `sindex()` given several penalty fractions (`penalty = c(...)`) fits the
#' model at each of them, walking down from the largest, every fit started
#' from the one before (warm starts), and returns the path.  These methods
#' give its coefficients, predictions and fits at any fraction, and plot the
#' coefficients against the penalty.
#'
#' Each point of the path selects variables by the (adaptive) lasso; with
#' `relax = TRUE` (the default of [sindex()] is `FALSE`) its direction is
#' then refitted without penalty on the selected variables.  Fractions on the path return
#' the stored fits; other fractions are fitted when asked for, started from
#' the path's fit at the nearest larger fraction.
#'
#' @param object,x an object of class `"sindex_path"`, from [sindex()] with
#'   several penalty fractions.
#' @param s penalty fractions in \[0, 1\]: `NULL` for those of the path.
#' @param standardized logical: coefficients on the standardised scale?
#' @param relaxed logical: for `coef` and `plot`, the relaxed directions
#'   (the fits) or the lasso-shrunk directions that selected their variables.
#' @param newdata new predictors, as for [predict.sindex()].
#' @param type,se.fit,interval as for [predict.sindex()]; standard errors
#'   and limits are those of the fit at one fraction `s`, which they need.
#' @param label write the variable names at the ends of their lines.
#' @param digits significant digits printed.
#' @param ... graphical parameters for `plot` (passed to [graphics::matplot()]);
#'   for `confint`, the arguments of [confint.sindex()] (`R`, `type`, `cl`,
#'   ...); unused otherwise.
#' @return `coef`: a matrix with one row per variable and one column per
#'   fraction; `predict`: a matrix with one row per observation and one
#'   column per fraction (with `se.fit` or `interval`, what
#'   [predict.sindex()] gives for the fit at `s`); `confint`: the bootstrap
#'   intervals of the fit at `s`; `sindex_at`: the `"sindex"` fit at one
#'   fraction.
#' @seealso [sindex()], [cv.sindex()]
#' @examples
#' path <- sindex(y ~ ., data = sindex_sim, method = "smave",
#'                penalty = c(0.8, 0.4, 0.2, 0.1, 0.05))
#' path
#' coef(path, s = c(0.4, 0.1))
#' plot(path)
#' @name sindex_path
NULL

#' @rdname sindex_path
#' @export
print.sindex_path <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_method_dots(list(...), "print.sindex_path")
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Penalty path of a single-index model, ", method_label(x$method),
      ", n = ", x$nobs, ", p = ", nrow(x$beta), ", h = ",
      format(x$h, digits = digits), "\n\n", sep = "")
  tab <- data.frame(penalty = signif(x$penalty, digits), df = x$df,
                    loo_mse = signif(x$cvm, digits),
                    converged = x$info$converged,
                    iterations = x$info$iterations)
  print(tab, row.names = FALSE)
  rl <- robust_line(x$robustness, digits)
  if (nzchar(rl)) cat("\n", rl, sep = "")
  invisible(x)
}

#' @rdname sindex_path
#' @export
coef.sindex_path <- function(object, s = NULL, standardized = FALSE,
                             relaxed = TRUE, ...) {
  check_method_dots(list(...), "coef.sindex_path",
                    takes = c("s", "standardized", "relaxed"))
  standardized <- check_flag(standardized, "standardized")
  relaxed <- check_flag(relaxed, "relaxed")
  s <- path_s(object, s)
  out <- vapply(s, function(v) {
    k <- match(v, object$penalty)
    if (!relaxed && !is.na(k)) {
      b <- object$beta[, k]
      if (!standardized && any(b != 0)) b <- unit(b / object$problem$scale)
      return(unname(b))
    }
    f <- path_fit(object, v)
    unname(if (standardized) f$beta else f$coefficients)
  }, double(nrow(object$beta)))
  matrix(out, nrow(object$beta), length(s),
         dimnames = list(rownames(object$beta), format(s, digits = 4L)))
}

#' @rdname sindex_path
#' @export
predict.sindex_path <- function(object, newdata, s = NULL,
                                type = c("response", "index", "slope"),
                                se.fit = FALSE, interval = c("none", "confidence"),
                                level = 0.95, ...) {
  check_method_dots(list(...), "predict.sindex_path",
                    takes = c("newdata", "s", "type", "se.fit", "interval", "level"))
  se.fit <- check_flag(se.fit, "se.fit")
  interval <- check_choice(interval, c("none", "confidence"), "interval")
  nd <- if (missing(newdata)) NULL else newdata
  if (se.fit || interval != "none") {
    # Standard errors belong to one fit: the one at a single fraction.
    if (is.null(s) || length(s) != 1L)
      stop_arg("predict.sindex_path: `se.fit` and `interval` need one penalty ",
               "fraction `s` (or predict from the fit sindex_at(path, s))")
    f <- path_fit(object, s)
    return(if (is.null(nd))
      stats::predict(f, type = type, se.fit = se.fit, interval = interval,
                     level = level)
    else stats::predict(f, nd, type = type, se.fit = se.fit, interval = interval,
                        level = level))
  }
  s <- path_s(object, s)
  cols <- lapply(s, function(v) {
    f <- path_fit(object, v)
    if (is.null(nd)) stats::predict(f, type = type)
    else stats::predict(f, nd, type = type)
  })
  out <- do.call(cbind, cols)
  colnames(out) <- format(s, digits = 4L)
  out
}

#' @rdname sindex_path
#' @param parm,level as for [confint.sindex()]: the coefficients and the
#'   confidence level.
#' @export
confint.sindex_path <- function(object, parm, level = 0.95, s = NULL, ...) {
  if (is.null(s) || length(s) != 1L)
    stop_arg("confint.sindex_path: give one penalty fraction `s`; the ",
             "bootstrap intervals are those of the fit sindex_at(path, s) ",
             "(see confint.sindex)")
  confint.sindex(path_fit(object, s), parm, level = level, ...)
}

#' @rdname sindex_path
#' @export
sindex_at <- function(object, s) {
  if (!inherits(object, "sindex_path"))
    stop_arg("`object` must be a penalty path from sindex(..., penalty = c(...))")
  path_fit(object, s)
}

#' @rdname sindex_path
#' @export
plot.sindex_path <- function(x, standardized = TRUE, relaxed = FALSE,
                             label = TRUE, ...) {
  standardized <- check_flag(standardized, "standardized")
  relaxed <- check_flag(relaxed, "relaxed")
  label <- check_flag(label, "label")
  B <- if (relaxed) x$relaxed else x$beta
  if (!standardized)
    B <- apply(B, 2L, function(b) if (any(b != 0)) unit(b / x$problem$scale) else b)
  # Each direction's sign follows the last (least penalised) fit's, so that
  # lines do not jump between the two signs of one direction.
  ref <- B[, ncol(B)]
  for (k in seq_len(ncol(B))) if (sum(B[, k] * ref) < 0) B[, k] <- -B[, k]
  pen <- x$penalty
  pos <- pen > 0
  nm <- rownames(x$beta)
  cols <- grDevices::hcl.colors(max(nrow(B), 2L), "Dark 3")[seq_len(nrow(B))]
  op <- graphics::par(mar = c(5.1, 4.1, 4.1, if (label) 2.1 + max(nchar(nm)) * 0.5 else 2.1))
  on.exit(graphics::par(op))
  defaults <- list(x = pen[pos], y = t(B[, pos, drop = FALSE]), type = "l",
                   lty = 1L, lwd = 1.5, col = cols, log = "x",
                   xlim = rev(range(pen[pos])),
                   xlab = "penalty (fraction of the zeroing level)",
                   ylab = if (standardized) "coefficient (standardised scale)"
                          else "coefficient (original scale)",
                   main = paste0("Coefficient path (", x$method,
                                 if (relaxed) ", relaxed", ")"))
  do.call(graphics::matplot, utils::modifyList(defaults, list(...)))
  graphics::abline(h = 0, col = "grey60")
  graphics::axis(3L, at = pen[pos], labels = x$df[pos], tick = FALSE,
                 line = -0.5, cex.axis = 0.7)
  graphics::mtext("selected", side = 3L, line = 1.2, adj = 1, cex = 0.7)
  if (label) {
    last <- B[, max(which(pos))]
    shown <- which(last != 0)
    at <- spread_labels(last[shown], 0.04 * diff(graphics::par("usr")[3:4]))
    graphics::mtext(nm[shown], side = 4L, at = at, las = 1L,
                    line = 0.3, cex = 0.75, col = cols[shown])
  }
  invisible(x)
}
