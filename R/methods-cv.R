# Methods for cross-validated single-index fits.

# The fit that `s` and `h` choose: "min" or "1se" (with h NULL) are the two
# choices of the cross-validation, kept with it; a number is a penalty of
# the grid, at the bandwidth h of the grid (NULL: that of the min choice),
# refitted unless it is one of the two choices.  A value matches a grid
# value that it equals to a relative 1e-5, so that a value copied from the
# printed grid (six significant digits) is found; anything else is an error
# that lists the grid.
cv_choice <- function(object, s, h = NULL) {
  if (!is.numeric(s)) {
    s <- check_choice(s, c("min", "1se"), "s")
    if (!is.null(h))
      stop_arg("`h` is taken with a numeric `s` (a penalty of the grid); with ",
               "`s` = \"", s, "\" the bandwidth is that of the choice")
    return(if (s == "min") object$fit else object$fit.1se)
  }
  if (length(s) != 1L || !is.finite(s) || s < 0 || s > 1)
    stop_arg("`s` must be \"min\", \"1se\" or one penalty fraction in [0, 1]")
  j <- if (is.null(h)) match(object$h.min, object$h) else grid_match(h, object$h)
  if (is.na(j))
    stop_arg("`h` must be a bandwidth of the grid (", grid_values(object$h), ")")
  bw <- object$h[j]
  i <- grid_match(s, object$penalty)
  if (is.na(i)) {
    if (object$method == "sim")
      stop_arg("`s` must be 0 for method \"sim\", which takes no penalty")
    fit <- cv_between(object, s, j)
    pen <- s
  } else {
    pen <- object$penalty[i]
    if (pen == object$penalty.min && bw == object$h.min) return(object$fit)
    if (pen == object$penalty.1se && bw == object$h.1se) return(object$fit.1se)
    fit <- cv_refit(object, bw, pen)
  }
  # The refit is of the model matrix the cross-validation kept; a formula
  # fit's terms, levels and contrasts are those of the stored fits, so that
  # it predicts from new data frames as they do, and its call is theirs at
  # the new grid point.
  ref <- object$fit
  if (!is.null(ref$terms) && is.null(fit$terms))
    for (k in c("terms", "xlevels", "contrasts", "na.action")) fit[k] <- list(ref[[k]])
  if (is.call(ref$call)) {
    fit$call <- ref$call
    fit$call$h <- bw
    fit$call$penalty <- pen
  }
  fit
}

# The fit at a penalty fraction s between the grid's, at the bandwidth of
# column j: the path of that bandwidth read as a penalty path, whose fit at
# s is started from its fit at the nearest larger fraction of the grid and
# iterated to convergence at s (relaxed on its support when the
# cross-validation's fits are).  The fit does not depend on the start
# beyond the tolerance, so this is the fit at s itself, not an
# interpolation between neighbours.
cv_between <- function(object, s, j) {
  r <- object$paths[[j]]
  if (is.null(r$relaxed))
    stop_arg("cv.sindex: the fit at h = ", signif(object$h[j], 4), " failed: ",
             object$message[1L, j])
  prob <- object$prob
  prob$x <- object$problem$x
  prob$h <- object$h[j]
  prob$omega <- r$omega
  path <- list(
    prob = prob, penalty = object$penalty, level = object$penalty * r$level_max,
    level_max = r$level_max, beta = r$beta, relaxed = r$relaxed,
    relax = object$method != "sim" &&
      !isFALSE((object$control %||% list(relax = object$fit_args$dots$relax))$relax),
    info = r$info, cvm = object$cvm[, j], cvsd = object$cvsd[, j],
    omega = r$omega, base = object$base, problem = object$problem,
    method = object$method, weights = object$fit_args$dots$weights,
    call = fit_call(object$call, object$method, object$h[j], s,
                    isTRUE(object$formula)))
  path_fit(path, s)
}

# The position of the single number v in grid, to a relative 1e-5; NA when
# v is not a single finite number or matches none.
grid_match <- function(v, grid) {
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v)) return(NA_integer_)
  d <- abs(grid - v)
  k <- which.min(d)
  if (d[k] <= 1e-5 * max(abs(v), abs(grid[k]))) k else NA_integer_
}

grid_values <- function(grid) toString(as.character(signif(grid, 6L)))

# The status of every grid point, a matrix like cvm: as recorded by the
# cross-validation, or else "failed" where the error is missing and "ok"
# elsewhere.
cv_status <- function(object) {
  st <- object$status
  if (is.character(st) && length(st) == length(object$cvm)) {
    dim(st) <- dim(object$cvm)
    return(st)
  }
  matrix(ifelse(is.na(object$cvm), "failed", "ok"), nrow(object$cvm),
         ncol(object$cvm))
}

# The choice that coef(), fitted() and residuals() take when `s` is not
# given: "min" (measured on real data to predict as well as the default
# fit, where the 1se choice trailed it); a binary cross-validation keeps
# "1se", the default of its own predict() method.
default_choice <- function(object)
  if (inherits(object, "cv.sindex_binomial")) "1se" else "min"

cv_kind <- function(object) {
  if (is.null(object$foldid)) "Leave-one-out cross-validation of the link"
  else paste0(length(unique(object$foldid)), "-fold cross-validation")
}

#' @rdname cv.sindex
#' @param object a \code{"cv.sindex"} object.
#' @param s which fit: \code{"min"} (the default: the smallest error,
#'   which on real data predicts as well as the default fit, see Details),
#'   \code{"1se"} (the one-standard-error rule, sparser and smoother, the
#'   default of \code{coef.cv.glmnet}), or a penalty fraction in
#'   \eqn{[0, 1]}, at the bandwidth
#'   \code{h}: on the grid, the fit of the path the cross-validation scored
#'   there; between grid points, the fit at that fraction itself, started
#'   from the path's fit at the nearest larger fraction of the grid (where
#'   \code{coef.cv.glmnet} interpolates).
#' @param digits significant digits printed.
#' @export
print.cv.sindex <- function(x, digits = max(3L, getOption("digits") - 3L),
                            ...) {
  check_method_dots(list(...), "print", takes = "digits")
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(cv_kind(x), " of \"", x$method, "\" over ",
      length(x$h), " bandwidth", if (length(x$h) != 1L) "s", " x ",
      length(x$penalty), " penalt", if (length(x$penalty) != 1L) "ies" else "y",
      "\n", sep = "")
  if (identical(x$bandwidth, "fit"))
    cat("Bandwidth: the default fit's (leave-one-out)",
        if (length(x$h) > 1L) ", and the nearly linear one", "\n", sep = "")
  if (isTRUE(x$dense_cut))
    cat("Penalty path cut at its first fit with more than min(n, p) / 2 variables\n")
  cat("\n")
  print(choice_table(x), digits = digits)
  # Observations of weight 0 (given so, or gross errors of a robust fit)
  # have no error to count.
  short <- x$nfinite < (x$nobs %||% x$n) & !is.na(x$cvm)
  if (any(short))
    cat("\n", sum(short), " grid point(s) leave out observations whose ",
        "prediction is not finite\n", sep = "")
  st <- cv_status(x)
  if (any(st != "ok"))
    cat("\nGrid points not ok: ", status_counts(st[st != "ok"]), " (of ",
        length(st), ")\n", sep = "")
  # The gross errors of the robust fit on all rows weigh 0 in every fold.
  rl <- robust_line(x$robustness, digits)
  if (nzchar(rl)) cat("\n", rl, sep = "")
  invisible(x)
}

# The two choices, one row each: bandwidth, penalty, error, its standard
# error and the number of nonzero coefficients.
choice_table <- function(x) {
  at <- function(h, pen) c(which(x$penalty == pen), which(x$h == h))
  rows <- rbind(min = at(x$h.min, x$penalty.min),
                `1se` = at(x$h.1se, x$penalty.1se))
  data.frame(h = x$h[rows[, 2L]], penalty = x$penalty[rows[, 1L]],
             cvm = x$cvm[rows], cvsd = x$cvsd[rows],
             nzero = x$nzero[rows], row.names = rownames(rows))
}

#' @rdname cv.sindex
#' @param standardized logical: the direction on the standardised scale?
#' @export
coef.cv.sindex <- function(object, s = "min", h = NULL,
                           standardized = FALSE, ...) {
  check_method_dots(list(...), "coef", takes = c("s", "h", "standardized"))
  if (missing(s)) s <- default_choice(object)
  stats::coef(cv_choice(object, s, h), standardized = standardized)
}

#' @rdname cv.sindex
#' @param newdata new predictors, as for \code{\link{predict.sindex}};
#'   omitted, the training data.
#' @param type,se.fit,interval,level as for \code{\link{predict.sindex}}:
#'   \code{type} \code{"response"}, \code{"index"} or \code{"slope"}, and
#'   the standard errors and confidence limits of the chosen fit's link.
#' @return \code{coef}, \code{predict}, \code{fitted} and \code{residuals}
#'   give what the methods of \code{\link{sindex}} give for the chosen fit.
#' @export
predict.cv.sindex <- function(object, newdata, s = "min", h = NULL,
                              type = c("response", "index", "slope"),
                              se.fit = FALSE, interval = c("none", "confidence"),
                              level = 0.95, ...) {
  check_method_dots(list(...), "predict",
                    takes = c("newdata", "s", "h", "type", "se.fit", "interval",
                              "level"))
  fit <- cv_choice(object, s, h)
  if (missing(newdata))
    stats::predict(fit, type = type, se.fit = se.fit, interval = interval,
                   level = level)
  else stats::predict(fit, newdata, type = type, se.fit = se.fit,
                      interval = interval, level = level)
}

#' @rdname cv.sindex
#' @export
fitted.cv.sindex <- function(object, s = "min", h = NULL, ...) {
  check_method_dots(list(...), "fitted", takes = c("s", "h"))
  if (missing(s)) s <- default_choice(object)
  stats::fitted(cv_choice(object, s, h))
}

#' @rdname cv.sindex
#' @export
residuals.cv.sindex <- function(object, s = "min", h = NULL, ...) {
  check_method_dots(list(...), "residuals", takes = c("s", "h"))
  if (missing(s)) s <- default_choice(object)
  stats::residuals(cv_choice(object, s, h))
}

#' Summarise a cross-validation of single-index fits
#'
#' @param object a \code{"cv.sindex"} object.
#' @param x a \code{"summary.cv.sindex"} object.
#' @param digits significant digits printed.
#' @param ... unused; any argument here is an error.
#' @return \code{summary} returns an object of class
#'   \code{"summary.cv.sindex"}: a list with \code{call}, \code{method},
#'   \code{kind} (leave-one-out or K-fold), \code{n}, the grids \code{h} and
#'   \code{penalty}, \code{choices} (a data frame of the min and 1se
#'   choices: bandwidth, penalty, error, its standard error, nonzero
#'   coefficients, residual standard error and R-squared of the fit),
#'   \code{selected} (the variables each choice selects), \code{range} (of
#'   the errors over the grid) and \code{status} (counts of the grid points
#'   by status). The print method shows them and returns its argument
#'   invisibly.
#' @seealso \code{\link{cv.sindex}}, \code{\link{summary.sindex}}
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 4), 60, 4)
#' y <- sin(x %*% c(1, 1, 0, 0) / sqrt(2)) + rnorm(60, sd = 0.1)
#' cv <- cv.sindex(x, y, method = "smave", penalty = c(0.3, 0.1, 0.03),
#'                 h_mult = c(0.75, 1.5))
#' summary(cv)
#' @export
summary.cv.sindex <- function(object, ...) {
  check_method_dots(list(...), "summary")
  tab <- choice_table(object)
  fits <- list(min = object$fit, `1se` = object$fit.1se)
  stats <- lapply(fits, fit_stats)
  tab$sigma <- vapply(stats, `[[`, 0, "sigma")
  tab$r.squared <- vapply(stats, `[[`, 0, "r.squared")
  st <- cv_status(object)
  structure(list(
    call = object$call, method = object$method, kind = cv_kind(object),
    n = object$n, h = object$h, penalty = object$penalty, choices = tab,
    selected = lapply(fits, function(f) names(f$coefficients)[f$coefficients != 0]),
    range = range(object$cvm, na.rm = TRUE),
    status = table(factor(st, levels = unique(c("ok", "unconverged", "failed", st))))),
    class = "summary.cv.sindex")
}

#' @rdname summary.cv.sindex
#' @export
print.summary.cv.sindex <- function(x, digits = max(3L, getOption("digits") - 3L),
                                    ...) {
  check_method_dots(list(...), "print", takes = "digits")
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(x$kind, " of \"", x$method, "\", n = ", x$n, "\n", sep = "")
  cat("Bandwidths h: ", toString(format(x$h, digits = digits)), "\n", sep = "")
  cat("Penalties: ", toString(format(x$penalty, digits = digits)), "\n", sep = "")
  cat("Cross-validated error from ", format(x$range[1L], digits = digits),
      " to ", format(x$range[2L], digits = digits), "\n\n", sep = "")
  print(x$choices, digits = digits)
  cat("\n")
  for (k in names(x$selected)) {
    sel <- x$selected[[k]]
    cat("Selected by ", k, " (", length(sel), "): ",
        if (length(sel)) toString(sel) else "none", "\n", sep = "")
  }
  st <- x$status[x$status > 0L]
  cat("Grid points: ", paste(st, names(st), collapse = ", "), "\n", sep = "")
  invisible(x)
}

#' Plot the cross-validation errors
#'
#' With one bandwidth or one penalty, the error curve against the other
#' with one-standard-error bars; with several of both, one curve per
#' bandwidth against the penalty, with its bars (\code{type = "curves"}), or
#' an image of the error surface with a colour key (\code{type = "image"}).
#' The min choice is marked by a filled circle, the 1se choice by a filled
#' triangle (and dashed and dotted lines in the one-way plot); grid points
#' whose fit did not converge by an open square, those whose fit failed by
#' a cross at the foot of the plot (curves) or in their cell (image). A
#' legend names every mark.
#'
#' @param x a \code{"cv.sindex"} object.
#' @param type \code{"curves"} or \code{"image"}, for a two-way grid.
#' @param ... graphical parameters (\code{main}, \code{xlab}, \code{ylab},
#'   \code{xlim}, \code{ylim}, \code{col}, \code{pch}, \code{cex},
#'   \code{lwd}, ...) over the defaults of the main plot; any other argument
#'   is an error.
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 3), 60, 3)
#' y <- (x[, 1] + x[, 2])^2 + rnorm(60, sd = 0.2)
#' cv <- cv.sindex(x, y, method = "sim", h_mult = c(0.5, 1, 2))
#' plot(cv)
#' cv2 <- cv.sindex(x, y, method = "smave", penalty = c(0.3, 0.1, 0.03),
#'                  h_mult = c(0.75, 1, 1.5))
#' plot(cv2)
#' plot(cv2, type = "image", main = "Error surface")
#' @export
plot.cv.sindex <- function(x, type = c("curves", "image"), ...) {
  dots <- list(...)
  check_plot_dots(dots, "plot", takes = "type")
  type <- check_choice(type, c("curves", "image"), "type")
  pen <- x$penalty
  h <- x$h
  st <- cv_status(x)
  err_lab <- if (is.null(x$foldid)) "leave-one-out mean squared error"
             else paste0(length(unique(x$foldid)), "-fold mean squared error")
  if (length(pen) == 1L || length(h) == 1L)
    cv_plot_oneway(x, st, err_lab, dots)
  else if (type == "image")
    cv_plot_image(x, st, dots)
  else
    cv_plot_curves(x, st, err_lab, dots)
  invisible(x)
}

# The marks of the choices and of the grid points that are not ok, and the
# legend that names those drawn.
cv_marks <- list(min = list(pch = 19L, col = "black", label = "min"),
                 `1se` = list(pch = 17L, col = "black", label = "1se"),
                 unconverged = list(pch = 0L, col = "darkorange3",
                                    label = "did not converge"),
                 failed = list(pch = 4L, col = "red3", label = "failed"))

cv_legend <- function(keys, ..., extra = NULL) {
  m <- cv_marks[keys]
  graphics::legend(..., legend = c(extra$legend, vapply(m, `[[`, "", "label")),
                   pch = c(extra$pch %||% rep(NA, length(extra$legend)),
                           vapply(m, `[[`, 0L, "pch")),
                   lty = c(extra$lty %||% rep(0L, length(extra$legend)),
                           rep(0L, length(m))),
                   col = c(extra$col, vapply(m, `[[`, "", "col")),
                   bty = "n", cex = 0.8)
}

# The penalty axis is logarithmic when every penalty is positive.
pen_log <- function(pen) length(pen) > 1L && all(pen > 0)

# The `log` argument of a plot: the default axes ("x" for the penalty axis
# when pen_log()) joined with those the user asks for, so that
# `log = "y"` adds a log error axis rather than taking the log penalty
# axis away.  `log = ""` given explicitly turns both off.
cv_log <- function(default, dots) {
  if (is.null(dots$log)) return(default)
  given <- dots$log
  if (!is.character(given) || length(given) != 1L)
    stop_arg("`log` must be a character string such as \"y\"")
  if (!nzchar(given)) return("")
  paste(sort(unique(c(strsplit(default, "")[[1L]], strsplit(given, "")[[1L]]))),
        collapse = "")
}

# The error axis of plot.cv.sindex: the errors worth reading, with their
# bars, and room on top for the legends.  Left out of the range are the
# constant model's errors (no variable selected), any error above the
# constant model's, and errors far above the best: beyond the smallest error
# plus 4 times the distance from it to the upper quartile of the errors
# (the smallest bandwidths' curves, whose local fits chase the noise, and
# the largest penalties).  Curves that leave this range run off the top.
# On a log axis only positive limits are used and the room is a factor.
cv_ylim <- function(cvm, cvsd, nzero, log_y, room) {
  lo <- cvm - cvsd
  hi <- cvm + cvsd
  fin <- is.finite(cvm)
  if (!any(fin)) return(c(0, 1))
  keep <- fin & nzero > 0
  if (!any(keep)) keep <- fin
  best <- min(cvm[keep])
  cap <- stats::quantile(cvm[keep], 0.75, names = FALSE)
  cap <- best + 4 * (cap - best)
  const <- cvm[fin & nzero == 0]
  if (length(const)) cap <- min(cap, min(const))
  inside <- keep & cvm <= cap
  # The bars of the points kept are shown whole, up to the constant model.
  yr <- range(lo[inside], hi[inside], cvm[inside], finite = TRUE)
  if (length(const)) yr[2L] <- min(yr[2L], max(min(const), cvm[inside]))
  if (log_y) {
    pos <- c(lo[inside], cvm[inside])
    yr[1L] <- min(pos[is.finite(pos) & pos > 0])
    if (!(yr[2L] > yr[1L])) yr[2L] <- 2 * yr[1L]
    return(c(yr[1L], yr[2L] * (yr[2L] / yr[1L])^room))
  }
  if (!(yr[2L] > yr[1L])) yr <- yr + c(-0.5, 0.5) * max(abs(yr[1L]), 1e-8)
  yr + c(0, room) * diff(yr)
}

# One bandwidth or one penalty: the error against the other, with bars.
cv_plot_oneway <- function(x, st, err_lab, dots) {
  by_h <- length(x$penalty) == 1L
  t <- if (by_h) x$h else x$penalty
  m <- drop(x$cvm)
  se <- drop(x$cvsd)
  st <- drop(st)
  lo <- m - se
  hi <- m + se
  # Bandwidth grids are geometric (multiples of the default bandwidth), and
  # read on a log axis as penalties are.
  log <- cv_log(if (pen_log(t)) "x" else "", dots)
  defaults <- list(x = t, y = m, type = "b", pch = 20L,
                   ylim = cv_ylim(m, se, drop(x$nzero), grepl("y", log), 0.25),
                   xlab = if (by_h) "bandwidth h" else "penalty (fraction)",
                   ylab = err_lab)
  do.call(graphics::plot, utils::modifyList(utils::modifyList(defaults, dots),
                                            list(log = log)))
  # On a log axis a bar reaching zero or below stops at the bottom edge.
  if (graphics::par("ylog")) lo <- pmax(lo, 10^graphics::par("usr")[3L])
  ok <- is.finite(lo) & is.finite(hi) & hi > lo
  graphics::arrows(t[ok], lo[ok], t[ok], hi[ok], angle = 90, code = 3L,
                   length = 0.03, col = "grey40")
  best <- if (by_h) c(x$h.min, x$h.1se) else c(x$penalty.min, x$penalty.1se)
  graphics::abline(v = best, lty = c(2L, 3L))
  i <- match(best, t)
  graphics::points(t[i], m[i], pch = c(19L, 17L), cex = 1.4)
  keys <- c("min", "1se", cv_not_ok(st, t, m, graphics::par("usr")[3L]))
  cv_legend(keys, "top", extra = list(legend = "1 s.e. bars", pch = NA, lty = 1L,
                                      col = "grey40"), ncol = 3L)
}

# Marks the grid points that are not ok at (t, m): failed ones (no error)
# at the foot `bottom`.  Returns the kinds marked, for the legend.
cv_not_ok <- function(st, t, m, bottom) {
  t <- rep_len(t, length(st))
  m <- rep_len(m, length(st))
  bottom <- if (graphics::par("ylog")) 10^bottom else bottom
  un <- st == "unconverged" & is.finite(m)
  fa <- st == "failed" | (st != "ok" & !is.finite(m))
  if (any(un))
    graphics::points(t[un], m[un], pch = 0L, cex = 1.8, lwd = 1.5,
                     col = cv_marks$unconverged$col)
  if (any(fa))
    graphics::points(t[fa], rep(bottom, sum(fa)), pch = 4L, cex = 1.5, lwd = 2,
                     col = cv_marks$failed$col, xpd = TRUE)
  c(if (any(un)) "unconverged", if (any(fa)) "failed")
}

# One curve per bandwidth against the penalty, with bars.
cv_plot_curves <- function(x, st, err_lab, dots) {
  pen <- x$penalty
  h <- x$h
  lo <- x$cvm - x$cvsd
  hi <- x$cvm + x$cvsd
  cols <- grDevices::hcl.colors(length(h), "Dark 3")
  log <- cv_log(if (pen_log(pen)) "x" else "", dots)
  defaults <- list(x = pen, y = x$cvm, type = "b", pch = 20L, lty = 1L, col = cols,
                   xlab = "penalty (fraction)", ylab = err_lab,
                   ylim = cv_ylim(x$cvm, x$cvsd, x$nzero, grepl("y", log), 0.3))
  args <- utils::modifyList(utils::modifyList(defaults, dots), list(log = log))
  do.call(graphics::matplot, args)
  cols <- rep_len(args$col, length(h))
  # The bars of neighbouring curves are moved apart a little along the axis.
  usr <- graphics::par("usr")
  if (graphics::par("ylog")) lo[] <- pmax(lo, 10^usr[3L])
  shift <- (seq_along(h) - (length(h) + 1) / 2) * 0.006 * diff(usr[1:2])
  for (j in seq_along(h)) {
    tj <- if (graphics::par("xlog")) pen * 10^shift[j] else pen + shift[j]
    ok <- is.finite(lo[, j]) & is.finite(hi[, j]) & hi[, j] > lo[, j]
    graphics::arrows(tj[ok], lo[ok, j], tj[ok], hi[ok, j], angle = 90, code = 3L,
                     length = 0.02, col = cols[j])
  }
  i <- cbind(match(c(x$penalty.min, x$penalty.1se), pen),
             match(c(x$h.min, x$h.1se), h))
  graphics::points(pen[i[, 1L]], x$cvm[i], pch = c(19L, 17L), cex = 1.6)
  keys <- c("min", "1se", cv_not_ok(st, rep(pen, length(h)), x$cvm, usr[3L]))
  graphics::legend("topleft", legend = paste("h =", format(h, digits = 3L)),
                   col = cols, lty = 1L, pch = 20L, bty = "n", cex = 0.8)
  cv_legend(keys, "topright")
}

# The error surface as an image, with a colour key in the right margin.
cv_plot_image <- function(x, st, dots) {
  pen <- x$penalty
  h <- x$h
  o <- order(pen)
  z <- t(x$cvm[o, , drop = FALSE])
  pal <- grDevices::hcl.colors(32L, "YlOrRd", rev = TRUE)
  pen_labs <- as.character(signif(pen[o], 2L))
  h_labs <- format(h, digits = 3L)
  cex_axis <- dots[["cex.axis"]] %||% 0.8
  zr <- range(z, na.rm = TRUE)
  if (zr[2L] == zr[1L]) zr <- zr + c(-0.5, 0.5) * max(abs(zr[1L]), 1) * 1e-3
  at <- pretty(zr, n = 5L)
  at <- at[at >= zr[1L] & at <= zr[2L]]
  key_labs <- format(at)
  # Room on the left for the penalty labels, on the right for the key and
  # its labels (0.5 inch of boxes and ticks, then the labels).
  mar <- graphics::par("mar")
  csi <- graphics::par("csi")
  left <- max(graphics::strwidth(pen_labs, units = "inches", cex = cex_axis)) /
    csi + 3
  right <- (0.6 + max(graphics::strwidth(key_labs, units = "inches", cex = 0.7))) /
    csi + 0.5
  op <- graphics::par(mar = c(mar[1L], max(mar[2L], left), mar[3L] + 1, right))
  on.exit(graphics::par(op))
  defaults <- list(x = seq_along(h), y = seq_along(pen), z = z, axes = FALSE,
                   xlab = "bandwidth h", ylab = "", col = pal)
  args <- utils::modifyList(defaults, dots[setdiff(names(dots), c("pch", "cex", "las"))])
  do.call(graphics::image, args)
  graphics::title(ylab = dots[["ylab"]] %||% "penalty (fraction)",
                  line = max(mar[2L], left) - 1.2)
  graphics::axis(1L, seq_along(h), h_labs, cex.axis = cex_axis)
  graphics::axis(2L, seq_along(pen), pen_labs, las = 1L, cex.axis = cex_axis)
  graphics::box()
  cex <- dots[["cex"]] %||% 1
  ih <- match(c(x$h.min, x$h.1se), h)
  ip <- match(c(x$penalty.min, x$penalty.1se), pen[o])
  graphics::points(ih, ip, pch = c(19L, 17L), cex = 1.5 * cex)
  so <- t(st[o, , drop = FALSE])
  keys <- c("min", "1se")
  un <- which(so == "unconverged", arr.ind = TRUE)
  fa <- which(so == "failed" | (so != "ok" & is.na(z)), arr.ind = TRUE)
  if (nrow(un)) {
    graphics::points(un[, 1L], un[, 2L], pch = 0L, cex = 2.4 * cex, lwd = 1.5,
                     col = cv_marks$unconverged$col)
    keys <- c(keys, "unconverged")
  }
  if (nrow(fa)) {
    graphics::points(fa[, 1L], fa[, 2L], pch = 4L, cex = 2 * cex, lwd = 2,
                     col = cv_marks$failed$col)
    keys <- c(keys, "failed")
  }
  # The colour key: the palette as a column of boxes beside the plot region,
  # labelled with error values.
  usr <- graphics::par("usr")
  per_inch <- diff(usr[1:2]) / graphics::par("pin")[1L]
  kx <- usr[2L] + c(0.15, 0.4) * per_inch
  ky <- seq(usr[3L], usr[4L], length.out = length(pal) + 1L)
  graphics::rect(kx[1L], ky[-length(ky)], kx[2L], ky[-1L], col = pal,
                 border = NA, xpd = TRUE)
  graphics::rect(kx[1L], usr[3L], kx[2L], usr[4L], xpd = TRUE)
  yat <- usr[3L] + (at - zr[1L]) / diff(zr) * diff(usr[3:4])
  graphics::segments(kx[2L], yat, kx[2L] + 0.05 * per_inch, yat, xpd = TRUE)
  graphics::text(kx[2L] + 0.08 * per_inch, yat, key_labs, adj = c(0, 0.5),
                 cex = 0.7, xpd = TRUE)
  graphics::text(mean(kx), usr[4L], "error", pos = 3L, cex = 0.7, xpd = TRUE)
  cv_legend(keys, x = usr[1L], y = usr[4L], yjust = 0, xpd = TRUE, horiz = TRUE)
}
