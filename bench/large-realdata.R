# Default fits above `tune_rows` on real data: the fit tuned on a
# subsample beside the one that makes every choice on all rows.
#
#   R_LIBS=build/rlib Rscript bench/large-realdata.R [--cores=2]
#       [--out=build/bench/large-realdata.rds]
#
# Data sets with more than 10^4 rows from packages that users have
# (skipped when the package is not installed):
#   diamonds  ggplot2::diamonds, log(price) ~ carat + depth + table + x + y + z
#             (53940 rows);
#   cps1988   AER::CPS1988, log(wage) ~ education + experience +
#             I(experience^2) + ethnicity + smsa + region + parttime
#             (28155 rows; factors by their contrasts);
#   fertility AER::Fertility, weeks worked on age, age^2, the children's
#             genders, morekids and the mother's ethnicity (254654 rows; a
#             weak signal, linear R-squared about 0.05).
# Per data set and tune_rows (10000, the default, and Inf): seconds, the
# number of variables selected, R-squared of the fit, whether it is the
# constant model, and |cos| between the directions of the two fits on the
# standardised scale.  Beside them the linear fit's R-squared.

realdata_sets <- function() {
  sets <- list()
  e <- new.env()
  if (has_pkg("ggplot2")) {
    utils::data("diamonds", package = "ggplot2", envir = e)
    sets$diamonds <- list(formula = log(price) ~ carat + depth + table + x + y + z,
                          data = as.data.frame(e$diamonds))
  }
  if (has_pkg("AER")) {
    utils::data("CPS1988", package = "AER", envir = e)
    sets$cps1988 <- list(formula = log(wage) ~ education + experience + I(experience^2) +
                           ethnicity + smsa + region + parttime, data = e$CPS1988)
    utils::data("Fertility", package = "AER", envir = e)
    sets$fertility <- list(formula = work ~ age + I(age^2) + gender1 + gender2 +
                             morekids + afam + hispanic + other,
                           data = e$Fertility)
  }
  sets
}

realdata_point <- function(name, set, tune_rows) {
  options(sparseindex.threads = 1L)
  msgs <- character(0)
  t0 <- now()
  f <- withCallingHandlers(
    sparseindex::sindex(set$formula, data = set$data, tune_rows = tune_rows),
    warning = function(w) { msgs <<- c(msgs, conditionMessage(w)); invokeRestart("muffleWarning") },
    message = function(m) { msgs <<- c(msgs, conditionMessage(m)); invokeRestart("muffleMessage") })
  secs <- now() - t0
  y <- f$y
  list(name = name, tune_rows = tune_rows, seconds = secs, beta = f$beta,
       nonzero = sum(f$beta != 0), zero = f$zero,
       r2 = 1 - sum((y - f$fitted.values)^2) / sum((y - mean(y))^2),
       lm_r2 = summary(stats::lm(set$formula, data = set$data))$r.squared,
       h = f$h, note = paste(unique(trimws(msgs)), collapse = " | "))
}

bench_realdata <- function(args) {
  value <- function(key, default) {
    a <- grep(paste0("^--", key, "="), args, value = TRUE)
    if (length(a)) sub(paste0("^--", key, "="), "", a[length(a)]) else default
  }
  cores <- as.integer(value("cores", "2"))
  out <- value("out", file.path(bench_root(), "build", "bench", "large-realdata.rds"))
  use_sparseindex()
  print_info(machine_info())
  sets <- realdata_sets()
  if (!length(sets)) stop("none of ggplot2 and AER is installed")
  jobs <- expand.grid(tune_rows = c(1e4, Inf), name = names(sets), stringsAsFactors = FALSE)
  res <- parallel::mclapply(seq_len(nrow(jobs)), function(i)
    realdata_point(jobs$name[i], sets[[jobs$name[i]]], jobs$tune_rows[i]),
    mc.cores = cores, mc.preschedule = FALSE)
  bad <- vapply(res, inherits, logical(1), "try-error")
  if (any(bad)) stop("a fit failed: ", as.character(res[[which(bad)[1L]]]))
  tab <- do.call(rbind, lapply(names(sets), function(nm) {
    r <- res[jobs$name == nm]
    a <- r[[1L]]; b <- r[[2L]]
    cosab <- if (a$zero || b$zero) NA_real_
             else abs(sum(a$beta * b$beta)) / sqrt(sum(a$beta^2) * sum(b$beta^2))
    data.frame(data = nm, n = nrow(sets[[nm]]$data), lm_r2 = a$lm_r2,
               s_tuned = a$seconds, s_all = b$seconds,
               nonzero_tuned = a$nonzero, nonzero_all = b$nonzero,
               r2_tuned = a$r2, r2_all = b$r2, constant_tuned = a$zero,
               cos = cosab, note = a$note)
  }))
  dir.create(dirname(out), recursive = TRUE, showWarnings = FALSE)
  saveRDS(list(table = tab, fits = res), out)
  old <- options(width = 200L)
  on.exit(options(old))
  show(tab, "Default sindex() above tune_rows (tuned) beside tune_rows = Inf (all)", 4L)
  cat("saved to", out, "\n")
  invisible(tab)
}

if (sys.nframe() == 0L) {
  local({
    file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
    source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
  }, envir = globalenv())
  bench_realdata(commandArgs(TRUE))
}
