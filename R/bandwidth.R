# The choice of a bandwidth among candidates by an error criterion: one
# chooser for every such choice of a fit (the unpenalised fit's bandwidth,
# the bandwidth of a selected support, the bandwidth on all rows of a
# sample tuned on a subsample), with one grid family and one tie rule.
#
# The candidates are multiples of a reference bandwidth (Silverman's rule
# at an index, or a bandwidth already chosen), taken from the one grid of
# multiples `h_mult` of sindex_control(), cut at the largest multiple that
# the choice allows.  The leave-one-out errors of a local linear fit along
# a grid of bandwidths fall from the small bandwidths, where the local lines
# fit the noise, to a minimum and rise again as the link is smoothed away
# (or, for a nearly linear link, fall all the way and flatten), so a
# search need not evaluate every candidate: `search = "descend"` starts at
# the candidate nearest the reference, goes down the side of its lower
# neighbour, and stops at the first rise.  A criterion that is unimodal
# along the grid gives the minimum of the whole grid at one or two
# evaluations past it, where the whole grid costs ten.  On a few dozen
# observations, though, the errors are often bumpy: a local minimum at a
# small bandwidth, a rise, and the smallest error at a large one, where a
# descent stops at the first.  So by default (sindex_control(h_search =
# "auto")) the choices on the rows a fit is tuned on evaluate every
# candidate, except the selected support's once there are `descend_rows`
# observations (each of its candidates is a refit and the errors that
# charge for it, the largest share of a default fit's time at a few
# hundred rows); the search on all rows of a large sample, each of whose
# candidates is a pass over every row, always descends.
#
# The tie rule, everywhere: of equal errors, the larger bandwidth (the
# smoother link, which fits no more of the noise).

# The search of a choice on problem `prob`: the control's, or for "auto"
# a descent where each candidate is `costly` and there are descend_rows
# observations of positive weight, the whole grid otherwise.
bandwidth_search <- function(prob, costly = FALSE) {
  cc <- ctl(prob)
  s <- cc$h_search %||% "grid"
  if (s != "auto") return(s)
  if (costly && sum(prob$w > 0) >= (cc$descend_rows %||% 200L)) "descend" else "grid"
}

# The candidate bandwidths of a choice: the grid multiples `mult` (at most
# `max_mult`) of the reference bandwidth h0.
bandwidth_grid <- function(h0, mult, max_mult = Inf) h0 * mult[mult <= max_mult]

# The candidate of smallest error among `hs` (a numeric vector, any order),
# `error(j)` the error of candidate j (Inf or NA where the candidate is
# unusable), `start` the candidates the search begins at (one descent from
# each: the errors of a few dozen observations can dip at a small bandwidth
# before they fall to their minimum at a large one).  Returns the index
# j of the choice, its bandwidth and the errors (NA where not evaluated).
# When no candidate evaluated has a finite error, every candidate is
# evaluated; when none has, the choice is `start`.
choose_bandwidth <- function(hs, error, start = 1L, search = c("grid", "descend")) {
  search <- match.arg(search)
  K <- length(hs)
  e <- rep(NA_real_, K)
  at <- function(j) {
    if (is.na(e[j])) {
      v <- error(j)
      e[j] <<- if (length(v) == 1L && is.finite(v)) v else Inf
    }
    e[j]
  }
  # The search moves along the candidates in order of bandwidth.
  ord <- order(hs)
  if (search == "grid" || K <= 2L) {
    for (j in seq_len(K)) at(j)
  } else {
    # From each start, the way of the lower neighbour (the larger one when
    # they are equal), on while the error falls (or stays equal, going up).
    falls <- function(i, dir) {
      a <- at(ord[i + dir])
      a < e[ord[i]] || (dir > 0L && is.finite(a) && a == e[ord[i]])
    }
    for (s in match(start, ord)) {
      at(ord[s])
      lo <- if (s > 1L) at(ord[s - 1L]) else Inf
      hi <- if (s < K) at(ord[s + 1L]) else Inf
      dir <- if (hi <= lo) 1L else -1L
      i <- s
      while (i + dir >= 1L && i + dir <= K && falls(i, dir)) i <- i + dir
    }
    if (!any(is.finite(e[!is.na(e)]))) for (j in seq_len(K)) at(j)
  }
  ok <- !is.na(e) & is.finite(e)
  if (!any(ok)) return(list(j = start[1L], h = hs[start[1L]], errors = e))
  best <- which(ok & e == min(e[ok]))
  j <- best[which.max(hs[best])]
  list(j = j, h = hs[j], errors = e)
}

# The candidate nearest (on the log scale) to bandwidth h: where a search
# among the multiples of a reference starts.
nearest_candidate <- function(hs, h) which.min(abs(log(hs / h)))
