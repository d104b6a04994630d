# The lasso building blocks: the whole homotopy path of a problem in
# cross-product form, its solution at given levels, and the weighted,
# centred lasso from data.  All three minimise
#   1/2 b'Gb - c'b + lambda * sum(|b|)
# (for data, G and c are the centred weighted cross-products).

# The tolerance of the lasso engine, 2^-52.
lasso_eps <- 2^-52

# The scales that bring a problem (G, c) to unit size: g, a power of 4
# near max |G_kk|, and m, a power of 2 near max |c_k|.  The lasso engine's
# tolerance is absolute, so it must see the problem at unit scale.  Powers
# of two divide exactly, and a power of 4 has an exact square root, so the
# Cholesky factor of G / g is that of G divided by sqrt(g) exactly: a
# problem already near unit scale gives the engine's numbers bit for bit.
# A zero diagonal or a zero c is left as it is (scale 1), for the engine to
# report or to solve.
unit_scales <- function(G, c) {
  pow2 <- function(v, step) {
    if (!(v > 0) || !is.finite(v)) return(1)
    e <- step * round(log2(v) / step)
    2^min(max(e, -1020), 1020)
  }
  list(g = pow2(max(abs(diag(G))), 2), m = pow2(max(abs(c)), 1))
}

# The lasso solutions of (G, c) at the levels lambda (one column each) from
# the compiled engine, with the problem brought to unit scale first: the
# engine is handed G / g, c / m and the levels lambda / m (see
# unit_scales), and its solution is then the solution of the original
# problem divided by r = m / g.  (Put b = r b' in 1/2 b'Gb - c'b +
# lambda |b|_1 and divide by r m.)  A c of zeros gives zeros; a G that is
# not positive definite where it is needed gives non-finite values, which
# the callers report.
lasso_scaled <- function(G, c, lambda) {
  p <- length(c)
  sc <- unit_scales(G, c)
  Gs <- if (sc$g == 1) G else G / sc$g
  cs <- c / sc$m
  B <- vapply(lambda, function(l)
    .C("lasso_lambda", p, Gs, cs, l / sc$m, lasso_eps, beta = double(p),
       PACKAGE = "sparseindex")$beta,
    double(p))
  out <- matrix(B * (sc$m / sc$g), p, length(lambda))
  if (all(is.finite(B)) && !all(is.finite(out))) attr(out, "overflow") <- TRUE
  out
}

# A quadratic problem in cross-product form, checked: G square, finite and
# symmetric to rounding relative to its size, c finite of matching length.
# G - t(G) is exactly antisymmetric in floating point, so its largest
# element is its largest absolute one, and a G that is exactly symmetric
# (as crossprod() makes it) is returned as it is.  Otherwise G's lower
# triangle is mirrored into its upper one, so that the engine, which reads
# both, sees an exactly symmetric matrix.  Every step is one vectorised
# pass over the p^2 elements.
# The common case, a double G that is exactly symmetric and finite, is
# recognised first with a single p x p allocation (its transpose): every
# further p^2 array costs a fresh block of memory from the system (page
# faults) at large p, and the checks below take three.  A finite sum means
# finite elements (a sum that overflows only sends G down the full checks).
lasso_problem <- function(G, c) {
  if (is.matrix(G) && is.double(G) && ncol(G) >= 1L && nrow(G) == ncol(G)) {
    tG <- t(G)
    dimnames(tG) <- dimnames(G)
    if (identical(G, tG) && is.finite(sum(G))) {
      c <- check_vector(c, "c", ncol(G))
      check_lasso_size(G, c)
      return(list(G = G, c = c, p = ncol(G)))
    }
  }
  G <- check_matrix(G, "G")
  p <- ncol(G)
  if (nrow(G) != p)
    stop_arg("`G` must be square, not ", nrow(G), " x ", p)
  tG <- t(G)
  asym <- max(G - tG)
  if (asym > 0) {
    if (!(asym <= 1e-10 * max(abs(G)))) stop_arg("`G` must be symmetric")
    up <- upper.tri(G)
    G[up] <- tG[up]
  }
  c <- check_vector(c, "c", p)
  check_lasso_size(G, c)
  list(G = G, c = c, p = p)
}

# Stops when G or c holds nothing but subnormal numbers (below 2.2e-308,
# where a double keeps fewer than its 53 bits and the smallest, 4.9e-324,
# has one): the engine needs the problem at unit scale, and such a G or c
# cannot be brought there with its digits.
check_lasso_size <- function(G, c) {
  tiny <- function(v) v > 0 && v < .Machine$double.xmin
  g <- max(abs(diag(G)))
  m <- max(abs(c))
  what <- c(if (tiny(g)) sprintf("`G` (largest diagonal element %.3g)", g),
            if (tiny(m)) sprintf("`c` (largest element %.3g)", m))
  if (length(what))
    stop_arg(paste(what, collapse = " and "), " lies below the smallest ",
             "normal double, 2.2e-308, where numbers lose their precision; ",
             "rescale `G` and `c`: G * a and c * b give the levels times b ",
             "and the solutions times b / a")
  invisible(NULL)
}

# Solutions that are finite at unit scale but exceed the largest double
# (1.8e308) in the units of the data.
overflow_message <- function(big = "`c`", small = "`G`")
  paste0("the lasso solutions exceed the largest double (1.8e308) in these ",
         "units: ", big, " is too large next to ", small, "; rescale them")

not_pd_message <- function(arg = "G")
  paste0("`", arg, "` is not positive definite on the active set; ",
         "add a small ridge to its diagonal")

# Why the optimality conditions can fail at a finite solution.
kkt_message <- function(count, where, what = "`G`")
  paste0("the lasso conditions fail at ", count, " ", where, ": ", what,
         " may not be positive definite on the active set (add a small ",
         "ridge to its diagonal)")

# Largest violation of the lasso optimality conditions at solutions B (one
# column per level lambda), relative to the size of the terms of c - G beta:
# |r_k| <= lambda for every k, and r_k = lambda * sign(beta_k) where
# beta_k != 0, with r = c - G beta.  One value per column.
kkt_violation <- function(G, c, B, lambda) {
  B <- as.matrix(B)
  colmax <- function(M) if (ncol(M) == 1L) max(M) else apply(M, 2L, max)
  # Only the variables nonzero at some level enter G beta: O(p * nnz).
  nz_rows <- which(rowSums(B != 0) > 0)
  Gn <- G[, nz_rows, drop = FALSE]
  Bn <- B[nz_rows, , drop = FALSE]
  R <- c - Gn %*% Bn
  L <- rep(lambda, each = nrow(B))
  size <- pmax(colmax(abs(Gn) %*% abs(Bn)), max(abs(c)), lambda,
               .Machine$double.xmin)
  V <- pmax(abs(R) - L, 0)
  nz <- B != 0
  V[nz] <- abs(R[nz] - L[nz] * sign(B[nz]))
  colmax(V) / size
}

# Above this the conditions have plainly failed: the factor of the active
# block lost all accuracy, which happens when G is singular or indefinite
# there, or a variable was passed over because it reached the level at the
# same breakpoint as another (every event needs a positive step).  Rounding
# leaves violations near 1e-15.
kkt_tolerance <- 1e-6

variable_names <- function(G, c, p) {
  nm <- colnames(G)
  if (is.null(nm)) nm <- names(c)
  if (is.null(nm)) nm <- paste0("V", seq_len(p))
  nm
}

#' The whole lasso path of a quadratic problem
#'
#' Follows the solution path of the lasso in cross-product form,
#' \deqn{\min_\beta \tfrac12 \beta^\top G \beta - c^\top \beta +
#'   \lambda \sum_k |\beta_k|,}{min_b 1/2 b'Gb - c'b + lambda sum|b_k|,}
#' from its starting level \eqn{\max_k |c_k|}{max |c_k|}, where
#' \eqn{\beta = 0}{b = 0}, down to level 0, recording every breakpoint.
#' Between breakpoints the solution is linear in the level; at each
#' breakpoint one variable enters or leaves the active set.  This is the
#' homotopy (least-angle) method, one compiled step per breakpoint.
#'
#' The walk runs on the problem brought to unit size (\code{G} and \code{c}
#' divided by powers of two near their largest diagonal element and
#' element), so that the engine's tolerances are relative: multiplying
#' \code{G} by \eqn{a} and \code{c} by \eqn{b} multiplies the levels by
#' \eqn{b} and the coefficients by \eqn{b / a}, at every scale at which the
#' problem and its solution are representable in double precision.
#'
#' @param G symmetric \eqn{p \times p}{p x p} matrix, positive definite on
#'   every active set (for regression, \eqn{X^\top X}{X'X} of centred data).
#' @param c numeric vector of length \eqn{p} (for regression,
#'   \eqn{X^\top y}{X'y}).
#' @param max_steps the largest number of steps after the first breakpoint;
#'   the default, \eqn{8p + 8}, is far more than lasso paths take in
#'   practice.  A path cut short ends above level 0, with a warning.
#'
#' @return An object of class \code{"lasso_path"}: a list with
#'   \item{lambda}{the levels of the breakpoints, decreasing, starting at
#'     \eqn{\max_k |c_k|}{max |c_k|} and ending at 0;}
#'   \item{beta}{the \eqn{p \times K}{p x K} matrix of the solutions at the
#'     breakpoints, one column per level;}
#'   \item{event}{what happened at each breakpoint: \eqn{k} when variable
#'     \eqn{k} entered the active set, \eqn{-k} when it left, 0 for the last
#'     step, which goes down to level 0 without an event;}
#'   \item{df}{the number of nonzero coefficients at each breakpoint;}
#'   \item{G, c}{the problem;}
#'   \item{call}{the call.}
#'
#' @seealso \code{\link{lasso_solve}} for the solution at given levels,
#'   \code{\link{coef.lasso_path}}, \code{\link{plot.lasso_path}}.
#' @examples
#' G <- matrix(c(9, 2, -3, 2, 16, -6, -3, -6, 3), 3, 3)
#' path <- lasso_path(G, c(-3, -1, 2))
#' path
#' coef(path, s = c(2, 1, 0.5))
#' plot(path)
#' @export
lasso_path <- function(G, c, max_steps = NULL) {
  call <- match.call()
  prob <- lasso_problem(G, c)
  G <- prob$G
  c0 <- prob$c
  p <- prob$p
  max_steps <- if (is.null(max_steps)) 8L * p + 8L
               else check_count(max_steps, "max_steps")

  # The walk runs on the problem at unit scale (see unit_scales); its levels
  # are those of the original times m, its coefficients times m / g.
  sc <- unit_scales(G, c0)
  Gs <- if (sc$g == 1) G else G / sc$g
  s <- .C("lasso_1st_step", p, Gs, c = c0 / sc$m, lam = 0,
            act = integer(p), nact = 0L, event = 0L, L = double(p * p),
            beta = double(p), PACKAGE = "sparseindex")
  # Room for the breakpoints, grown by doubling in the rare path that needs
  # more than the default number of steps.
  room <- min(max_steps, 8 * p + 8) + 1
  levels <- double(room)
  events <- integer(room)
  betas <- vector("list", room)
  levels[1L] <- s$lam
  events[1L] <- s$event
  betas[[1L]] <- s$beta
  K <- 1L
  flat <- 0L  # consecutive steps at one level: ties, one event per variable
  while (s$lam > 0 && K <= max_steps) {
    lam_prev <- s$lam
    s <- .C("lasso_step", p, Gs, c = s$c, lasso_eps, lam = s$lam,
              act = s$act, nact = s$nact, event = 0L, L = s$L, beta = s$beta,
              step = 0, dir = double(p), sgn = double(p), gdir = double(p),
              NAOK = TRUE, PACKAGE = "sparseindex")
    if (!is.finite(s$lam) || !all(is.finite(s$beta)) || !all(is.finite(s$c)))
      stop_arg(not_pd_message("G"))
    flat <- if (s$lam < lam_prev) 0L else flat + 1L
    if (!(s$lam <= lam_prev) || flat > 2L * p)
      stop_arg("the lasso path stalled at level ", format(lam_prev * sc$m),
               "; `G` may not be positive definite on the active set")
    K <- K + 1L
    if (K > length(levels)) {
      room <- min(2 * length(levels), max_steps + 1)
      length(levels) <- length(events) <- length(betas) <- room
    }
    levels[K] <- s$lam
    events[K] <- s$event
    betas[[K]] <- s$beta
    if (s$event == 0L) break
  }
  levels <- levels[seq_len(K)] * sc$m
  if (s$lam > 0)
    warning("the lasso path stopped after `max_steps` = ", max_steps,
            " steps at level ", format(s$lam * sc$m), call. = FALSE)

  nm <- variable_names(G, c, p)
  beta <- matrix(unlist(betas[seq_len(K)], use.names = FALSE) * (sc$m / sc$g),
                 p, K, dimnames = list(nm, NULL))
  if (!all(is.finite(beta))) stop_arg(overflow_message())
  bad <- kkt_violation(G, c0, beta, levels) > kkt_tolerance
  if (any(bad))
    warning(kkt_message(sum(bad), "breakpoint(s)"), call. = FALSE)
  dimnames(G) <- list(nm, nm)
  names(c0) <- nm
  structure(list(lambda = levels, beta = beta, event = events[seq_len(K)],
                 df = colSums(beta != 0), G = G, c = c0, call = call),
            class = "lasso_path")
}

# Describes each event code as "+name" (entered), "-name" (left) or "end".
event_labels <- function(event, nm) {
  out <- rep("end", length(event))
  out[event > 0] <- paste0("+", nm[event[event > 0]])
  out[event < 0] <- paste0("-", nm[-event[event < 0]])
  out
}

#' @rdname lasso_path
#' @param x a \code{"lasso_path"} object.
#' @param digits significant digits of the levels printed.
#' @param ... for \code{print}, nothing (any argument is an error); for
#'   \code{plot}, graphical parameters (see Details).
#' @export
print.lasso_path <- function(x, digits = max(3L, getOption("digits") - 3L),
                             ...) {
  check_method_dots(list(...), "print.lasso_path")
  p <- nrow(x$beta)
  K <- length(x$lambda)
  cat("Lasso path of ", p, " variable", if (p != 1L) "s", ": ", K,
      " breakpoint", if (K != 1L) "s", "\n", sep = "")
  tab <- data.frame(level = signif(x$lambda, digits),
                    event = event_labels(x$event, rownames(x$beta)),
                    df = x$df)
  print(tab, row.names = FALSE)
  invisible(x)
}

#' Lasso coefficients along a path at given levels
#'
#' Evaluates the solution path at any levels by linear interpolation
#' between the breakpoints, which is exact because the lasso solution is
#' linear in the level between them.
#'
#' @param object a \code{"lasso_path"} object.
#' @param s the levels, non-negative; \code{NULL} (the default) gives the
#'   coefficients at the breakpoints.  Levels at or above the starting
#'   level give zeros.
#' @param ... no further arguments are taken: any is an error.
#' @return A matrix with one row per variable and one column per level.
#' @examples
#' G <- crossprod(matrix(c(1, 2, 3, 4, 0, 1, 1, 3), 4) - rep(c(2.5, 1.25), each = 4))
#' path <- lasso_path(G, c(5.5, 6.25))
#' coef(path, s = c(7, 1, 0))
#' @export
coef.lasso_path <- function(object, s = NULL, ...) {
  check_method_dots(list(...), "coef.lasso_path", takes = "s")
  if (is.null(s)) return(object$beta)
  s <- check_levels(s, "s")
  lev <- object$lambda
  B <- object$beta
  K <- length(lev)
  # Breakpoint interval of each level: lev[k] > s >= lev[k + 1].
  k <- findInterval(-s, -lev, left.open = TRUE)
  out <- matrix(0, nrow(B), length(s),
                dimnames = list(rownames(B), format(s, digits = 6L)))
  inside <- k >= 1L & k < K
  for (i in which(inside)) {
    a <- k[i]
    d <- (s[i] - lev[a + 1L]) / (lev[a] - lev[a + 1L])
    out[, i] <- (1 - d) * B[, a + 1L] + d * B[, a]
  }
  below <- k == K & K > 1L
  if (any(below)) {
    if (lev[K] == 0) {
      out[, below] <- B[, K]
    } else {
      out[, below] <- NA_real_
      warning("the path stops at level ", format(lev[K]),
              "; coefficients below it are NA", call. = FALSE)
    }
  }
  out
}

# The graphical parameters that plot.lasso_path passes on to matplot: those
# of par() that a high-level plot takes, and the arguments of matplot and
# plot.default.
plot_parameters <- c(
  "adj", "ann", "bg", "bty", "cex", "cex.axis", "cex.lab", "cex.main",
  "cex.sub", "col", "col.axis", "col.lab", "col.main", "col.sub", "family",
  "fg", "font", "font.axis", "font.lab", "font.main", "font.sub", "lab",
  "las", "lend", "lheight", "ljoin", "lmitre", "lty", "lwd", "mgp", "pch",
  "srt", "tck", "tcl", "xaxp", "xaxs", "xaxt", "xpd", "yaxp", "yaxs",
  "yaxt", "ylbias", "type", "xlab", "ylab", "xlim", "ylim", "log", "main",
  "sub", "axes", "frame.plot", "asp", "panel.first", "panel.last")

# Label positions for the values y, moved apart as little as possible so
# that neighbours are at least `gap` apart: labels that would overlap form
# a block of evenly spaced labels centred on the mean of their values, and
# blocks that then overlap merge, until none does.
spread_labels <- function(y, gap) {
  o <- order(y)
  z <- y[o]
  # Blocks of consecutive sorted labels: first index and size.
  first <- seq_along(z)
  size <- rep(1L, length(z))
  centre <- z
  place <- function(k) centre[k] + (seq_len(size[k]) - (size[k] + 1) / 2) * gap
  repeat {
    merged <- FALSE
    k <- 1L
    while (k < length(first)) {
      top <- centre[k] + (size[k] - 1) / 2 * gap
      bottom <- centre[k + 1L] - (size[k + 1L] - 1) / 2 * gap
      if (bottom - top < gap) {
        idx <- first[k] + seq_len(size[k] + size[k + 1L]) - 1L
        size[k] <- size[k] + size[k + 1L]
        centre[k] <- mean(z[idx])
        first <- first[-(k + 1L)]
        size <- size[-(k + 1L)]
        centre <- centre[-(k + 1L)]
        merged <- TRUE
      } else {
        k <- k + 1L
      }
    }
    if (!merged) break
  }
  out <- y
  out[o] <- unlist(lapply(seq_along(first), place))
  out
}

#' @rdname lasso_path
#' @param y ignored.
#' @param labels write the variable names at the right-hand end of their
#'   paths, in the right margin, which is widened for them while the plot
#'   is drawn (and then restored); names that would overlap are moved
#'   apart.
#' @param label_cex the size of the labels, relative to \code{cex}.
#' @details \code{plot} draws the coefficients against the level, largest
#'   level on the left, with a dotted line at every breakpoint.  Its
#'   \code{...} take the usual graphical parameters (\code{col},
#'   \code{lty}, \code{lwd}, \code{main}, \code{xlab}, \code{xlim},
#'   \code{cex}, \code{las}, ...), passed to
#'   \code{\link[graphics]{matplot}}; any other argument is an error.
#' @export
plot.lasso_path <- function(x, y, labels = TRUE, label_cex = 0.8, ...) {
  args <- list(...)
  nm_args <- names(args) %||% rep("", length(args))
  unknown <- !nm_args %in% plot_parameters | nm_args == ""
  if (any(unknown))
    check_method_dots(args[unknown], "plot.lasso_path")
  labels <- check_flag(labels, "labels")
  label_cex <- check_scalar(label_cex, "label_cex", positive = TRUE)
  lev <- x$lambda
  B <- x$beta
  p <- nrow(B)
  opts <- utils::modifyList(
    list(type = "l", lty = 1L, xlim = rev(range(lev)), xlab = "level",
         ylab = "coefficient", col = seq_len(p), main = "Lasso path"),
    args)
  cex <- label_cex * (opts$cex %||% 1)
  if (labels) {
    # Room in the right margin for the longest name, in lines of text.
    width <- max(graphics::strwidth(rownames(B), units = "inches", cex = cex))
    lines <- width / (graphics::par("csi") * graphics::par("mex")) + 1
    mar <- graphics::par("mar")
    if (mar[4L] < lines) {
      old <- graphics::par(mar = c(mar[1:3], lines))
      on.exit(graphics::par(old), add = TRUE)
    }
  }
  do.call(graphics::matplot, c(list(x = lev, y = t(B)), opts))
  graphics::abline(v = lev, col = "grey", lty = 3L)
  graphics::abline(h = 0, col = "grey")
  if (labels) {
    usr <- graphics::par("usr")
    # The coefficients at the right-hand edge of the plot (the smallest
    # level shown), where the names go.
    edge <- if (isTRUE(opts$log == "x")) 10^usr[2L] else usr[2L]
    at <- min(max(min(edge, max(lev)), lev[length(lev)]), max(lev))
    yend <- drop(stats::coef(x, s = at))
    gap <- 1.1 * graphics::strheight("M", cex = cex)
    graphics::text(usr[2L], spread_labels(yend, gap), rownames(B), pos = 4L,
                   offset = 0.3, cex = cex, xpd = NA,
                   col = rep_len(opts$col, p))
  }
  invisible(x)
}

#' Lasso solution of a quadratic problem at given levels
#'
#' Solves
#' \deqn{\min_\beta \tfrac12 \beta^\top G \beta - c^\top \beta +
#'   \lambda \sum_k |\beta_k|}{min_b 1/2 b'Gb - c'b + lambda sum|b_k|}
#' at each requested level, walking the lasso path from its start down to
#' the level and interpolating between the last two breakpoints.  Each level
#' walks the path anew; for many levels of one problem,
#' \code{coef(lasso_path(G, c), s = lambda)} walks it once.
#'
#' @inheritParams lasso_path
#' @param lambda the levels: a vector of non-negative numbers.
#' @return A matrix with one row per variable and one column per level.
#' @seealso \code{\link{lasso_path}}, \code{\link{wlasso}}.
#' @examples
#' G <- matrix(c(9, 2, -3, 2, 16, -6, -3, -6, 3), 3, 3)
#' lasso_solve(G, c(-3, -1, 2), lambda = c(2, 1, 0.5, 0))
#' @export
lasso_solve <- function(G, c, lambda) {
  prob <- lasso_problem(G, c)
  lambda <- check_levels(lambda, "lambda")
  G <- prob$G
  p <- prob$p
  B <- lasso_scaled(G, prob$c, lambda)
  dimnames(B) <- list(variable_names(G, c, p), format(lambda, digits = 6L))
  if (!all(is.finite(B)))
    stop_arg(if (isTRUE(attr(B, "overflow"))) overflow_message() else not_pd_message("G"))
  bad <- kkt_violation(G, prob$c, B, lambda) > kkt_tolerance
  if (any(bad))
    warning(kkt_message(sum(bad), "level(s)"), call. = FALSE)
  B
}

#' Weighted lasso regression from data
#'
#' Fits the weighted, centred lasso of \code{y} on the columns of \code{x}:
#' the coefficients minimise
#' \deqn{\tfrac12 \sum_i w_i (y_i - \bar y - (x_i - \bar x)^\top \beta)^2 +
#'   \lambda \sum_k |\beta_k|,}{1/2 sum w_i (y_i - ybar - (x_i - xbar)'b)^2
#'   + lambda sum |b_k|,}
#' with \eqn{\bar y}{ybar} and \eqn{\bar x}{xbar} the weighted means.  The
#' weights are not normalised, so the scale on which \code{lambda} acts
#' grows with them: multiplying all weights by \eqn{a} has the effect of
#' dividing \code{lambda} by \eqn{a}.  The intercept is
#' \eqn{\bar y - \bar x^\top \beta}{ybar - xbar'b}.
#'
#' @param x numeric matrix of predictors, \eqn{n \times p}{n x p}, at least
#'   two rows; for \code{print}, a \code{"wlasso"} object.  New data are
#'   matched to the fit by column name, so the columns must each have a name
#'   of their own, or none at all (they are then called \code{x1}, ...,
#'   \code{xp}).
#' @param y numeric response of length \eqn{n}.
#' @param weights non-negative observation weights with a positive sum;
#'   \code{NULL} gives all 1.
#' @param lambda the penalty levels: a vector of non-negative numbers.
#' @return An object of class \code{"wlasso"}: a list with
#'   \item{coefficients}{the \eqn{p \times L}{p x L} matrix of slopes, one
#'     column per level;}
#'   \item{intercept}{the intercepts, one per level;}
#'   \item{lambda}{the levels;}
#'   \item{ybar, xbar}{the weighted means of \code{y} and of the columns of
#'     \code{x};}
#'   \item{weights}{the weights used.}
#' @seealso \code{\link{lasso_solve}}.
#' @examples
#' x <- cbind(a = c(1, 2, 3, 4), b = c(0, 1, 1, 3))
#' fit <- wlasso(x, c(1, 3, 2, 5), lambda = c(7, 1, 0))
#' fit
#' coef(fit)
#' predict(fit, x, s = 1)
#' @export
wlasso <- function(x, y, weights = NULL, lambda) {
  if (missing(lambda))
    stop_arg("`lambda` is missing: give the penalty levels (for the whole ",
             "path of one problem, see lasso_path())")
  x <- check_matrix(x, "x", min_rows = 2L)
  n <- nrow(x)
  p <- ncol(x)
  y <- check_vector(y, "y", n)
  w <- check_weights(weights, n, "weights", frequencies = FALSE)
  lambda <- check_levels(lambda, "lambda")
  nm <- predictor_names(colnames(x), p)
  # Data of extreme size are brought to ordinary size first, by powers of
  # two (exact; none for data of ordinary size): with x = ax x', y = ay y'
  # and weights aw w', the lasso at level lambda is that of the scaled data
  # at lambda / (ax ay aw), its slopes times ay / ax.  Columns of x too
  # different in size for their cross-products to be held together are an
  # error.
  check_column_sizes(x, "x", "their centred cross-products cannot be represented together",
                     rows = which(w > 0))
  ax <- size_pow2(max(abs(x)))
  ay <- size_pow2(max(abs(y)))
  aw <- size_pow2(max(w), step = 2)  # G scales with it: a power of 4
  # The weighted means and centred cross-products, which do not depend on
  # the level: at a level above every |c_k| the compiled weighted lasso
  # stops at its first breakpoint, beta = 0, with c as it was formed.
  cp <- .C("wlasso0", n, p, if (ay == 1) y else y / ay,
           if (ax == 1) x else x / ax, if (aw == 1) w else w / aw,
           .Machine$double.xmax, ybar = 0,
           xbar = double(p), G = double(p * p), c = double(p),
           beta = double(p), PACKAGE = "sparseindex")
  if (!all(is.finite(cp$G)) || !all(is.finite(cp$c)))
    stop_arg("the weighted cross-products of `x` and `y` overflow; rescale ",
             "`x`, `y` or `weights`")
  ybar <- cp$ybar * ay
  dim(cp$G) <- c(p, p)    # in place: no copy of the p x p block
  G <- cp$G
  c0 <- cp$c
  ls <- lambda / ax / ay / aw
  Bs <- lasso_scaled(G, c0, ls)
  B <- if (ax != 1 || ay != 1) Bs * (ay / ax) else Bs
  dimnames(B) <- list(nm, format(lambda, digits = 6L))
  xbar <- stats::setNames(cp$xbar * ax, nm)
  if (all(is.finite(Bs)) && !all(is.finite(B)))
    stop_arg(overflow_message("`x`", "`y`"))
  if (!all(is.finite(B)))
    stop_arg("the weighted cross-product matrix of `x` is not positive ",
             "definite on the active set (collinear or constant columns?)")
  bad <- kkt_violation(G, c0, Bs, ls) > kkt_tolerance
  if (any(bad))
    warning(kkt_message(sum(bad), "level(s)",
                        "the weighted cross-product matrix of `x`"),
            call. = FALSE)
  structure(list(coefficients = B,
                 intercept = stats::setNames(ybar - drop(xbar %*% B),
                                             colnames(B)),
                 lambda = lambda, ybar = ybar, xbar = xbar, weights = w),
            class = "wlasso")
}

# The names of the predictors of a fit from the column names of its data:
# x1, ..., xp when there are none; otherwise every column must have a name
# of its own, because new data are matched to the fit by name.
predictor_names <- function(nm, p, arg = "x") {
  if (is.null(nm)) return(paste0("x", seq_len(p)))
  empty <- which(is.na(nm) | nm == "")
  if (length(empty))
    stop_arg("`", arg, "` has columns without a name (column",
             if (length(empty) > 1L) "s", " ", toString(empty),
             "); name every column or none")
  dup <- unique(nm[duplicated(nm)])
  if (length(dup))
    stop_arg("`", arg, "` has more than one column named ",
             toString(paste0("`", dup, "`")),
             "; new data are matched to the fit by name, so names must be unique")
  nm
}

#' @rdname wlasso
#' @param object a \code{"wlasso"} object.
#' @param s levels at which to return coefficients or predictions; they must
#'   be among the fitted levels.  \code{NULL} gives all of them.
#' @param ... no further arguments are taken: any is an error.
#' @export
print.wlasso <- function(x, ...) {
  check_method_dots(list(...), "print.wlasso")
  cat("Weighted lasso of ", nrow(x$coefficients), " predictor",
      if (nrow(x$coefficients) != 1L) "s", " on ", length(x$weights),
      " observations\n\n", sep = "")
  print(coef(x))
  invisible(x)
}

wlasso_levels <- function(object, s) {
  if (is.null(s)) return(seq_along(object$lambda))
  s <- check_levels(s, "s")
  k <- match(s, object$lambda)
  if (anyNA(k))
    stop_arg("`s` must be among the fitted levels (",
             toString(format(object$lambda, digits = 6L)), ")")
  k
}

#' @rdname wlasso
#' @return \code{coef} gives a matrix with the intercept in its first row
#'   and one column per level.
#' @export
coef.wlasso <- function(object, s = NULL, ...) {
  check_method_dots(list(...), "coef.wlasso", takes = "s")
  k <- wlasso_levels(object, s)
  rbind(`(Intercept)` = object$intercept[k],
        object$coefficients[, k, drop = FALSE])
}

#' @rdname wlasso
#' @param newdata matrix of new predictors with the columns of \code{x} (a
#'   vector is one row), matched by name as for \code{\link{predict.sindex}}.
#' @param newx the former name of \code{newdata} (glmnet's), accepted with a
#'   warning.
#' @return \code{predict} gives a matrix of fitted values with one row per
#'   row of \code{newdata} and one column per level.
#' @export
predict.wlasso <- function(object, newdata, s = NULL, ..., newx) {
  check_method_dots(list(...), "predict.wlasso", takes = c("newdata", "s"))
  if (!missing(newx)) newdata <- deprecated_newx(newx, "predict.wlasso")
  k <- wlasso_levels(object, s)
  p <- nrow(object$coefficients)
  vnames <- rownames(object$coefficients)
  # Matching by name needs each predictor in one column of newdata.
  twice <- vnames[vnames %in% colnames(newdata)[duplicated(colnames(newdata))]]
  if (length(twice))
    stop_arg("`newdata` has more than one column named ",
             toString(paste0("`", twice, "`")))
  newdata <- check_matrix(check_newx(newdata, rownames(object$coefficients), "newdata",
                                  paste(p, "columns")), "newdata")
  sweep(newdata %*% object$coefficients[, k, drop = FALSE], 2L,
        object$intercept[k], `+`)
}
