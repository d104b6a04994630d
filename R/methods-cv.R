# Methods for cross-validated single-index fits.

select_fit <- function(object, s) {
  s <- check_choice(s, c("min", "1se"), "s")
  if (s == "min") object$fit else object$fit.1se
}

#' @rdname cv.sindex
#' @param object a \code{"cv.sindex"} object.
#' @param s which choice: \code{"min"} (the smallest error) or \code{"1se"}
#'   (the one-standard-error rule).
#' @param digits significant digits printed.
#' @export
print.cv.sindex <- function(x, digits = max(3L, getOption("digits") - 3L),
                            ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(if (is.null(x$foldid)) "Leave-one-out cross-validation of the link"
      else paste0(length(unique(x$foldid)), "-fold cross-validation"),
      " of \"", x$method, "\" over ",
      length(x$h), " bandwidth", if (length(x$h) != 1L) "s", " x ",
      length(x$penalty), " penalt", if (length(x$penalty) != 1L) "ies" else "y",
      "\n\n", sep = "")
  at <- function(h, pen) c(which(x$penalty == pen), which(x$h == h))
  rows <- rbind(min = at(x$h.min, x$penalty.min),
                `1se` = at(x$h.1se, x$penalty.1se))
  tab <- data.frame(h = x$h[rows[, 2L]], penalty = x$penalty[rows[, 1L]],
                    cvm = x$cvm[rows], cvsd = x$cvsd[rows],
                    nzero = x$nzero[rows], row.names = rownames(rows))
  print(tab, digits = digits)
  short <- x$nfinite < x$n & !is.na(x$cvm)
  if (any(short))
    cat("\n", sum(short), " grid point(s) leave out observations whose ",
        "prediction is not finite\n", sep = "")
  invisible(x)
}

#' @rdname cv.sindex
#' @export
coef.cv.sindex <- function(object, s = c("min", "1se"), ...) {
  stats::coef(select_fit(object, s), ...)
}

#' @rdname cv.sindex
#' @return \code{coef} and \code{predict} give what the methods of
#'   \code{\link{sindex}} give for the chosen fit.
#' @export
predict.cv.sindex <- function(object, ..., s = c("min", "1se")) {
  stats::predict(select_fit(object, s), ...)
}

#' Plot the cross-validation errors
#'
#' With one bandwidth or one penalty, the error curve against the other
#' with one-standard-error bars; with several of both, one curve per
#' bandwidth against the penalty (\code{type = "curves"}) or an image of
#' the error surface (\code{type = "image"}).  The min choice is marked by
#' a filled circle or dashed line, the 1se choice by a cross or dotted line.
#'
#' @param x a \code{"cv.sindex"} object.
#' @param type \code{"curves"} or \code{"image"}, for a two-way grid.
#' @param ... further graphical parameters for the main plot.
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 3), 60, 3)
#' y <- (x[, 1] + x[, 2])^2 + rnorm(60, sd = 0.2)
#' cv <- cv.sindex(x, y, method = "sim", h_mult = c(0.5, 1, 2))
#' plot(cv)
#' @export
plot.cv.sindex <- function(x, type = c("curves", "image"), ...) {
  type <- check_choice(type, c("curves", "image"), "type")
  pen <- x$penalty
  h <- x$h
  logx <- all(pen > 0)
  pen_lab <- "penalty (fraction)"
  err_lab <- if (is.null(x$foldid)) "leave-one-out mean squared error"
             else paste0(length(unique(x$foldid)), "-fold mean squared error")
  if (length(pen) == 1L || length(h) == 1L) {
    by_h <- length(pen) == 1L
    t <- if (by_h) h else pen
    m <- drop(x$cvm)
    se <- drop(x$cvsd)
    lo <- m - se
    hi <- m + se
    graphics::plot(t, m, type = "b", pch = 20L, ylim = range(lo, hi, na.rm = TRUE),
                   log = if (!by_h && logx) "x" else "",
                   xlab = if (by_h) "bandwidth h" else pen_lab,
                   ylab = err_lab, ...)
    ok <- is.finite(lo) & is.finite(hi) & hi > lo
    graphics::arrows(t[ok], lo[ok], t[ok], hi[ok], angle = 90, code = 3L,
                     length = 0.03, col = "grey40")
    graphics::abline(v = if (by_h) x$h.min else x$penalty.min, lty = 2L)
    graphics::abline(v = if (by_h) x$h.1se else x$penalty.1se, lty = 3L)
    return(invisible(x))
  }
  if (type == "image") {
    o <- order(pen)
    graphics::image(seq_along(h), seq_along(pen), t(x$cvm[o, , drop = FALSE]),
                    axes = FALSE, xlab = "bandwidth h", ylab = pen_lab,
                    col = grDevices::hcl.colors(32L, "YlOrRd", rev = TRUE), ...)
    graphics::axis(1L, seq_along(h), format(h, digits = 3L))
    graphics::axis(2L, seq_along(pen), signif(pen[o], 2L), las = 1L,
                   cex.axis = 0.8)
    graphics::box()
    graphics::points(match(x$h.min, h), match(x$penalty.min, pen[o]),
                     pch = 19L)
    graphics::points(match(x$h.1se, h), match(x$penalty.1se, pen[o]),
                     pch = 4L, cex = 1.5)
    return(invisible(x))
  }
  cols <- grDevices::hcl.colors(length(h), "Dark 3")
  graphics::matplot(pen, x$cvm, type = "b", pch = 20L, lty = 1L, col = cols,
                    log = if (logx) "x" else "", xlab = pen_lab,
                    ylab = err_lab, ...)
  graphics::legend("topleft", legend = paste("h =", format(h, digits = 3L)),
                   col = cols, lty = 1L, pch = 20L, bty = "n", cex = 0.8)
  graphics::points(x$penalty.min, x$cvm[match(x$penalty.min, pen),
                                        match(x$h.min, h)], pch = 19L, cex = 1.6)
  graphics::points(x$penalty.1se, x$cvm[match(x$penalty.1se, pen),
                                        match(x$h.1se, h)], pch = 4L, cex = 1.6)
  invisible(x)
}
