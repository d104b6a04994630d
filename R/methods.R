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
#' Shows the call, the method, the selected variables, the direction, the
#' bandwidth and penalty, the iterations and whether they converged, and the
#' residual standard error (on the link smoother's residual degrees of freedom,
#' as [summary.sindex()] gives it) with the share of variance explained (weighted
#' by the fit's observation weights when it has them).
#'
#' The direction is shown on the standardised scale by default: its
#' coefficients multiply predictors of unit variance, so their sizes compare
#' the variables' contributions to the index whatever their units. On the
#' original scale (`scale = "original"`, as [coef()] gives it by default)
#' each coefficient is in the units of its own predictor. Both have unit
#' length and the same signs. With more than 20 predictors only the
#' nonzero coefficients are listed.
#'
#' @param x a fitted `"sindex"` object.
#' @param digits number of significant digits.
#' @param scale `"standardized"` or `"original"`: the scale of the direction
#'   shown.
#' @param ... unused; any argument here is an error.
#' @return `x`, invisibly.
#' @seealso [sindex()], [summary.sindex()], [coef.sindex()]
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' fit
#' print(fit, scale = "original")
#' @export
print.sindex <- function(x, digits = max(3L, getOption("digits") - 3L),
                         scale = c("standardized", "original"), ...) {
  check_method_dots(list(...), "print", takes = c("digits", "scale"))
  scale <- check_choice(scale, c("standardized", "original"), "scale")
  st <- fit_stats(x)
  b <- if (scale == "standardized") x$beta else x$coefficients
  names(b) <- names(x$coefficients)
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Single-index model, ", method_label(x$method), ", n = ", x$nobs,
      ", p = ", length(b), engine_label(x), "\n", sep = "")
  print_direction(x, b, scale, digits)
  cat(iteration_line(x))
  cat(extra_lines(x, digits))
  cat("Residual standard error ", format(st$sigma, digits = digits), " on ",
      format(st$df.residual, digits = digits), " residual degrees of freedom",
      "; R-squared ", format(st$r.squared, digits = digits),
      if (st$weighted) " (weighted)", "\n", sep = "")
  invisible(x)
}

# The residual sum of squares, the residual standard error and the share of
# variance explained 1 - RSS / TSS of a fit, weighted by its observation
# weights when it has them (RSS = sum w r^2, TSS the weighted sum of squares
# about the weighted mean).  The residual standard error is sqrt(RSS / nu),
# nu the residual degrees of freedom of the link smoother (link_variance()),
# as lm's is sqrt(RSS / (n - p)) and as predict(se.fit = TRUE) reports it.
fit_stats <- function(object) {
  r <- object$residuals
  y <- object$y
  w <- object$weights
  weighted <- !is.null(w) && length(w) == length(r) && length(y) == length(r)
  if (!weighted) w <- rep(1, length(r))
  # A robust fit's spread and share explained are those of the weighted
  # fit it is, gross errors weighing nothing.
  if (length(object$robustness$weights) == length(r)) {
    w <- w * object$robustness$weights
    weighted <- TRUE
  }
  # On responses beyond 1e154 in size the sums of squares themselves are
  # not representable (rss reads Inf, as lm()'s would); the spread and the
  # share explained are ratios, computed on the scaled residuals.
  rs <- scaled_ss(r, w)
  ts <- scaled_ss(y - sum(w * y) / sum(w), w)
  v <- suppressWarnings(link_variance(object))
  list(rss = sum(w * r^2), sigma = v$sigma, df.residual = v$df, trace = v$trace,
       r.squared = 1 - (rs$scale / ts$scale)^2 * rs$ss / ts$ss,
       weighted = weighted)
}

# The direction block of print(): the selected variables, the direction on
# the scale asked for (only its nonzero coefficients beyond 20 variables),
# the bandwidth and the penalty.  `b` is the direction on that scale.
print_direction <- function(x, b, scale, digits) {
  cat(selected_line(x$coefficients))
  shown <- if (length(b) > 20L) b[b != 0] else b
  cat("Direction (", if (scale == "standardized") "standardised" else "original",
      " scale, unit length", if (length(shown) < length(b))
        paste0("; the ", length(shown), " nonzero of ", length(b)), "):\n", sep = "")
  print(shown, digits = digits)
  cat("\nBandwidth h = ", format(x$h, digits = digits), "; penalty ",
      penalty_label(x, digits), "\n", sep = "")
}

# ", engine fast" when the fit records its engine.
engine_label <- function(x)
  if (is.character(x$engine) && length(x$engine) == 1L)
    paste0(", engine ", x$engine) else ""

# "Selected variables (k of p): names" of a direction.
selected_line <- function(co) {
  sel <- names(co)[co != 0]
  paste0("Selected variables (", length(sel), " of ", length(co), "): ",
         if (!length(sel)) "none"
         else if (length(sel) > 30L) paste0(toString(sel[1:30]), ", ...")
         else toString(sel), "\n")
}

# "k iterations, converged" (or NOT converged), with the start when known.
iteration_line <- function(x)
  paste0(x$iterations, " iteration", if (!identical(x$iterations, 1L)) "s",
         if (isTRUE(x$converged)) ", converged" else ", NOT converged",
         if (is.character(x$start_method) && length(x$start_method) == 1L)
           paste0("; start: ", x$start_method), "\n")

# Lines for the fields that only some fits carry: a penalty path and a
# status.  Empty when the fit has neither.
extra_lines <- function(x, digits) {
  out <- ""
  path <- x$path
  pen <- if (is.list(path)) path$penalty else if (is.numeric(path)) path
  if (is.numeric(pen) && length(pen))
    out <- paste0(out, "Penalty path: ", length(pen), " value",
                  if (length(pen) != 1L) "s", " from ",
                  format(max(pen), digits = digits), " to ",
                  format(min(pen), digits = digits), "\n")
  if (is.character(x$status) && length(x$status))
    out <- paste0(out, "Status: ", status_counts(x$status), "\n")
  out <- paste0(out, robust_line(x$robustness, digits))
  tu <- x$tuning
  if (is.list(tu) && is.numeric(tu$rows))
    out <- paste0(out, "Start, bandwidth and penalty chosen on ", tu$rows,
                  " of the ", tu$nobs, " rows (see `tune_rows`)\n")
  out
}

# "12 ok, 1 failed" of a vector or matrix of status values.
status_counts <- function(status) {
  tab <- table(factor(status, levels = unique(c("ok", "unconverged", "failed",
                                                 status))))
  tab <- tab[tab > 0L]
  paste(tab, names(tab), collapse = ", ")
}

#' Summarise a fitted single-index model
#'
#' @param object a fitted `"sindex"` object.
#' @param x a `"summary.sindex"` object.
#' @param digits number of significant digits.
#' @param ... unused; any argument here is an error.
#' @return `summary` returns an object of class `"summary.sindex"`, a list
#'   with `call`, `method`, `coefficients` (a matrix of the direction on the
#'   original and on the standardised scale), `selected` (names of the
#'   nonzero coefficients), `h`, `penalty`, `lambda`, `tau`, `penalty_max`,
#'   `iterations`, `converged`, `change`, `tol`, `nobs`, `rss`, `sigma` (the
#'   residual standard error \eqn{\sqrt{RSS/\nu}}{sqrt(RSS / nu)}, on the
#'   residual degrees of freedom \eqn{\nu}{nu} of the link smoother, the
#'   `residual.scale` of [predict.sindex()], as [summary.lm()] divides by
#'   n - p), `df.residual` (\eqn{\nu}{nu}), `df.link` (the trace of the
#'   smoother matrix), `r.squared` (\eqn{1 - RSS/TSS}), `weighted` (whether
#'   `sigma` and `r.squared` use the fit's observation weights),
#'   `residuals` (their five-number summary) and, when the fit has them,
#'   `engine`, `start_method`, `path`, `status` and `robustness` (see
#'   [sindex()]). The print method shows
#'   them (with more than 20 predictors, the direction's nonzero rows only)
#'   and returns its argument invisibly.
#' @seealso [sindex()]
#' @examples
#' summary(sindex(y ~ ., data = sindex_sim))
#' @export
summary.sindex <- function(object, ...) {
  check_method_dots(list(...), "summary")
  co <- cbind(coefficient = object$coefficients, standardized = object$beta)
  st <- fit_stats(object)
  r <- object$residuals
  structure(list(
    call = object$call, method = object$method, coefficients = co,
    selected = names(object$coefficients)[object$coefficients != 0],
    h = object$h, penalty = object$penalty, lambda = object$lambda,
    tau = object$tau, penalty_max = object$penalty_max,
    iterations = object$iterations, converged = object$converged,
    change = object$change, tol = object$tol, nobs = object$nobs,
    rss = object$rss, sigma = st$sigma, df.residual = st$df.residual,
    df.link = st$trace, r.squared = st$r.squared, weighted = st$weighted,
    residuals = stats::setNames(stats::quantile(r, names = FALSE),
                                c("Min", "1Q", "Median", "3Q", "Max")),
    engine = object$engine, start_method = object$start_method,
    path = object$path, status = object$status,
    robustness = object$robustness),
    class = "summary.sindex")
}

#' @rdname summary.sindex
#' @export
print.summary.sindex <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_method_dots(list(...), "print", takes = "digits")
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Single-index model, ", method_label(x$method), ", n = ", x$nobs,
      engine_label(x), "\n\nResiduals:\n", sep = "")
  print(x$residuals, digits = digits)
  co <- x$coefficients
  shown <- if (nrow(co) > 20L) co[co[, 1L] != 0, , drop = FALSE] else co
  cat("\nDirection (unit length; standardized = on the standardised predictors",
      if (nrow(shown) < nrow(co))
        paste0("; the ", nrow(shown), " nonzero of ", nrow(co)), "):\n", sep = "")
  print(shown, digits = digits)
  cat("\n", selected_line(x$coefficients[, 1L]), sep = "")
  cat("Bandwidth h = ", format(x$h, digits = digits), "\n", sep = "")
  cat("Penalty: ", penalty_label(x, digits), "\n", sep = "")
  cat("Iterations: ", x$iterations, if (isTRUE(x$converged)) " (converged, " else
        " (NOT converged, ", "last change ", format(x$change, digits = 3L),
      ", tol ", format(x$tol, digits = 3L), ")",
      if (is.character(x$start_method) && length(x$start_method) == 1L)
        paste0("; start: ", x$start_method), "\n", sep = "")
  cat(extra_lines(x, digits))
  cat("Residual standard error: ", format(x$sigma, digits = digits), " on ",
      format(x$df.residual, digits = digits), " residual degrees of freedom ",
      "(link df ", format(x$df.link, digits = digits), ", RSS ",
      format(x$rss, digits = digits), ")\nR-squared: ",
      format(x$r.squared, digits = digits),
      if (isTRUE(x$weighted)) " (weighted)", "\n", sep = "")
  invisible(x)
}

#' Coefficients, fitted values and residuals of a single-index model
#'
#' `coef` gives the direction on the original scale of the predictors (unit
#' length, named), oriented as [sindex()] orients it: so that the fitted link
#' increases on average along the index (its weighted mean slope is
#' positive); only when the link is nearly even (the mean slope under a
#' tenth of the mean absolute slope) is the largest coefficient on the
#' standardised scale made positive instead. The largest coefficient can
#' therefore be negative. A predictor with a positive coefficient raises
#' the index, and with it the response wherever the link increases. With
#' `standardized = TRUE` the direction on the standardised scale, which is
#' the one that multiplies the standardised predictors into the index.
#' `fitted` gives the fitted link at the training index, `residuals` the
#' response minus the fitted values. A formula fit with
#' `na.action = na.exclude` pads both (and [predict.sindex()] without
#' `newdata`) with `NA` at the excluded observations.
#'
#' @param object a fitted `"sindex"` object.
#' @param standardized logical: the direction on the standardised scale?
#'   Given by its full name (it follows `...`, so that glmnet's `s` is not
#'   taken for it).
#' @param ... unused; any argument here is an error (glmnet's `s` and
#'   `lambda` have no meaning for a single fit).
#' @return A named numeric vector.
#' @seealso [sindex()], [predict.sindex()]
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' coef(fit)
#' coef(fit, standardized = TRUE)
#' all.equal(fitted(fit) + residuals(fit), sindex_sim$y, check.attributes = FALSE)
#' @export
coef.sindex <- function(object, ..., standardized = FALSE) {
  check_method_dots(list(...), "coef", takes = "standardized")
  standardized <- check_flag(standardized, "standardized")
  if (standardized) {
    b <- object$beta
    names(b) <- names(object$coefficients)
    b
  } else object$coefficients
}

#' @rdname coef.sindex
#' @export
fitted.sindex <- function(object, ...) {
  check_method_dots(list(...), "fitted")
  stats::napredict(object$na.action, object$fitted.values)
}

#' @rdname coef.sindex
#' @export
residuals.sindex <- function(object, ...) {
  check_method_dots(list(...), "residuals")
  stats::naresid(object$na.action, object$residuals)
}

#' Plot a fitted single-index model
#'
#' Panel 1 shows the response against the fitted index with the fitted link
#' (the local linear smoother) and, with `band = TRUE`, a pointwise 95\%
#' band about it where its standard errors are available; panel 2 the
#' coefficients of the direction, as bars labelled with the variable names,
#' selected variables filled, zero ones open. Both panels side by side
#' unless the device already has a multi-panel layout.
#'
#' The coefficients are drawn on the standardised scale by default, where
#' their sizes compare the variables' contributions to the index; with
#' `scale = "original"`, in the units of each predictor (see
#' [print.sindex()]). With more than 40 predictors only the 40 largest
#' nonzero coefficients are labelled. The bottom margin grows to fit the
#' longest label.
#'
#' Inside the range of the data the line is the link that [predict.sindex()]
#' and [local_linear()] give. An `xlim` that reaches beyond the data shows
#' how predictions continue there: the link (dashed) and its band follow
#' the bounded continuation of [predict.sindex()].
#'
#' @param x a fitted `"sindex"` object.
#' @param which the panels to draw: 1 (link), 2 (coefficients) or both.
#' @param scale `"standardized"` or `"original"`: the scale of the
#'   coefficients in panel 2.
#' @param band logical: draw the pointwise band about the link?
#' @param ... graphical parameters (`main`, `xlab`, `ylab`, `xlim`, `ylim`,
#'   `col`, `pch`, `cex`, `las`, ...) for every panel drawn, over the
#'   defaults; any other argument is an error.
#' @return `x`, invisibly.
#' @seealso [sindex()]
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' plot(fit)
#' plot(fit, which = 1, main = "Link", col = "steelblue", pch = 20)
#' plot(fit, which = 2, scale = "original")
#' @export
plot.sindex <- function(x, which = c(1L, 2L), scale = c("standardized", "original"),
                        band = TRUE, ...) {
  dots <- list(...)
  check_plot_dots(dots, "plot", takes = c("which", "scale", "band"))
  if (!is.numeric(which) || length(which) < 1L || anyNA(which) ||
      !all(which %in% 1:2))
    stop_arg("`which` must be a subset of 1:2")
  scale <- check_choice(scale, c("standardized", "original"), "scale")
  band <- check_flag(band, "band")
  which <- sort(unique(as.integer(which)))
  # The margins are restored on exit; the layout only when this call set
  # it, since restoring mfrow would start a new page in a user's own layout.
  op <- par("mar")
  on.exit(par(mar = op), add = TRUE)
  if (length(which) == 2L && all(par("mfrow") == c(1L, 1L))) {
    om <- par(mfrow = c(1L, 2L))
    on.exit(par(om), add = TRUE)
  }
  if (1L %in% which) plot_link(x, band, dots)
  if (2L %in% which) plot_direction(x, scale, dots)
  invisible(x)
}

# Panel 1 of plot.sindex: the data against the index, the link and its band.
# The line is the fit's own link (the engine's smoother with the fit's
# observation weights), the one the fitted values lie on, and the band is
# centred on it.  A strip at the top of the frame is kept free of the data
# for a one-line legend, so that it covers no point.
plot_link <- function(x, band, dots) {
  u <- x$index
  pd <- link_panel(x, band, xlim = dots$xlim)
  grid <- pd$t
  g <- pd$fit
  bd <- pd$band
  has_band <- !is.null(bd) && any(is.finite(bd$se))
  ylim <- range(x$y, g, if (has_band) c(bd$lower, bd$upper), finite = TRUE)
  legend_room <- has_band && is.null(dots$ylim)
  if (legend_room) {
    # The legend's line (at cex 0.8, with its inset) as a share of the
    # height of the plot region, added above the data.
    share <- min(0.2, 1.6 * 0.8 * par("csi") / max(par("pin")[2L], 0.5))
    ylim[2L] <- ylim[2L] + diff(ylim) * share / (1 - share)
  }
  defaults <- list(x = u, y = x$y, xlab = "index (standardised predictors)",
                   ylab = response_name(x), col = "grey40", main = "Fitted link",
                   xlim = range(u, grid), ylim = ylim)
  args <- utils::modifyList(defaults, dots)
  # The band goes under the points: the frame first, then band and points.
  do.call(graphics::plot, utils::modifyList(args, list(type = "n")))
  if (has_band) {
    ok <- is.finite(bd$lower) & is.finite(bd$upper)
    graphics::polygon(c(bd$t[ok], rev(bd$t[ok])), c(bd$lower[ok], rev(bd$upper[ok])),
                      col = grDevices::adjustcolor("firebrick", 0.2), border = NA)
  }
  pt <- c("type", "col", "bg", "pch", "cex", "lwd", "lty")
  do.call(graphics::points, c(list(x = u, y = x$y), args[intersect(pt, names(args))]))
  # The link over the data, and dashed where it is continued beyond them.
  inside <- !pd$beyond
  lines(grid[inside], g[inside], lwd = 2, col = "firebrick")
  for (side in list(grid <= min(u), grid >= max(u)))
    if (any(side & pd$beyond))
      lines(grid[side], g[side], lwd = 2, lty = 2, col = "firebrick")
  if (has_band)
    graphics::legend("top", c("link", "95% pointwise band"), bty = "n",
                     horiz = TRUE, inset = 0.005, lwd = c(2, 8),
                     col = c("firebrick", grDevices::adjustcolor("firebrick", 0.2)),
                     cex = 0.8)
}

# What panel 1 draws: the link at 201 points over the range of the training
# index (t, fit) and, with band = TRUE, its pointwise 95% band (a data frame
# as link_band() gives it, centred on that link).  An `xlim` reaching
# beyond the data adds points there, where the link follows predict()'s
# bounded continuation (link_continuation()); `beyond` marks them.
link_panel <- function(x, band, npoints = 201L, xlim = NULL) {
  u <- x$index
  # The constant model's index is 0 throughout; its flat link is drawn
  # across the frame that R gives a range of zero width, -1 to 1.
  t <- if (constant_fit(x)) c(-1, 1) else seq(min(u), max(u), length.out = npoints)
  if (!constant_fit(x) && length(xlim) == 2L && all(is.finite(xlim))) {
    step <- diff(range(u)) / (npoints - 1L)
    lo <- min(xlim); hi <- max(xlim)
    left <- if (lo < min(u)) rev(seq(min(u), lo, by = -step)[-1L])
    right <- if (hi > max(u)) seq(max(u), hi, by = step)[-1L]
    t <- c(left, lo[lo < min(u) && !length(left)], t, right)
  }
  bd <- if (band) link_band(x, t, level = 0.95)
  fit <- if (!is.null(bd)) bd$fit
         else if (constant_fit(x)) rep(x$fitted.values[1L], length(t))
         else link_at(u, x$y, fit_weights(x), x$h, t,
                      engine = x$engine %||% "exact")$level
  list(t = t, fit = fit, band = bd, beyond = t < min(u) | t > max(u))
}

# The name of a fit's response, for axis labels: the response of a formula
# fit's terms, else the expression given as `y`, else "response".
response_name <- function(x) {
  if (!is.null(x$terms) && attr(x$terms, "response") > 0L)
    return(paste(deparse(attr(x$terms, "variables")[[2L]], width.cutoff = 60L),
                 collapse = " "))
  y <- if (is.call(x$call)) x$call$y
  if (is.name(y) || is.call(y)) {
    nm <- paste(deparse(y, width.cutoff = 60L), collapse = " ")
    if (nchar(nm) <= 40L) return(nm)
  }
  "response"
}

# Panel 2 of plot.sindex: the direction as bars, labelled with the names.
plot_direction <- function(x, scale, dots) {
  co <- if (scale == "standardized") x$beta else x$coefficients
  names(co) <- names(x$coefficients)
  p <- length(co)
  labelled <- if (p <= 40L) seq_len(p)
              else sort(utils::head(order(-abs(co))[co[order(-abs(co))] != 0], 40L))
  cex_axis <- dots[["cex.axis"]] %||% if (p > 20L) 0.7 else 0.8
  las <- dots[["las"]] %||% 2L
  labs <- names(co)[labelled]
  # Room below the axis for the longest label, read perpendicular to it.
  if (length(labs) && las %in% c(2L, 3L)) {
    need <- max(graphics::strwidth(labs, units = "inches", cex = cex_axis)) /
      par("csi") + 1.5
    mar <- par("mar")
    par(mar = c(max(mar[1L], min(need, 15)), mar[-1L]))
  }
  lim <- c(-1, 1) * max(abs(co))
  defaults <- list(x = seq_len(p), y = co, type = "n", ylim = lim, xaxt = "n",
                   xlab = "", ylab = "coefficient",
                   main = paste0("Direction (", if (scale == "standardized")
                     "standardised" else "original", " scale)"))
  args <- utils::modifyList(defaults, dots[setdiff(names(dots), c("col", "pch", "cex"))])
  do.call(graphics::plot, args)
  abline(h = 0, col = "grey60")
  col <- dots[["col"]] %||% "black"
  segments(seq_len(p), 0, seq_len(p), co, col = col, lwd = if (p > 100L) 1 else 2)
  # Beyond 60 predictors the open circles of the zeros would merge into a
  # band over the zero line; only the nonzero ones are marked.
  points(seq_len(p), co, pch = dots[["pch"]] %||% ifelse(co != 0, 19, if (p > 60L) NA else 1),
         col = col,
         cex = dots[["cex"]] %||% 1)
  axis(1, at = labelled, labels = labs, las = las, cex.axis = cex_axis)
}
