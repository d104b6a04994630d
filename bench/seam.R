# The kernel work behind the engine seam: the time of a default fit and the
# share of it taken by the joint leave-one-out errors (n = 300, p = 6 and
# n = 1000, p = 10, index_data(), one thread), and the joint errors on their
# own with the fast engine at large n.
#
#   R_LIBS=build/rlib OMP_THREAD_LIMIT=1 Rscript bench/seam.R [--reps=5] [--big=5000,20000]
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
}, envir = globalenv())
suppressPackageStartupMessages(library(sparseindex))
options(sparseindex.threads = 1L)
args <- commandArgs(TRUE)
opt <- function(name, default) {
  a <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(a)) sub(".*=", "", a[1L]) else default
}
reps <- as.integer(opt("reps", 5))
big <- as.integer(strsplit(opt("big", "5000,20000"), ",")[[1L]])
ns <- asNamespace("sparseindex")

fit_time <- function(n, p) {
  d <- index_data(n, p)
  sindex(d$X, d$y)  # warm
  t <- replicate(reps, system.time(sindex(d$X, d$y))[["elapsed"]])
  # The share of joint_loo(), by counting its own time in one fit.
  spent <- 0
  trace_env <- new.env()
  orig <- ns$joint_loo
  timed <- function(...) {
    t0 <- proc.time()[["elapsed"]]
    on.exit(spent <<- spent + proc.time()[["elapsed"]] - t0)
    orig(...)
  }
  utils::assignInNamespace("joint_loo", timed, "sparseindex")
  on.exit(utils::assignInNamespace("joint_loo", orig, "sparseindex"))
  t1 <- system.time(sindex(d$X, d$y))[["elapsed"]]
  data.frame(n = n, p = p, median_s = median(t), joint_loo_share = spent / t1)
}
show(rbind(fit_time(300, 6), fit_time(1000, 10)), "default sindex(), one thread")

# The joint errors forced (joint_free_rows beyond n) at the true direction
# of index_data(n, 10).
joint_time <- function(n) {
  d <- index_data(n, 10)
  prob <- ns$new_problem(scale(d$X), drop(scale(d$y)), h = 0.3, method = "plix",
                         engine = "fast",
                         control = sindex_control(joint_free_rows = 10^9))
  b <- c(1, 1, 1, rep(0, 7)) / sqrt(3)
  g0 <- gc(reset = TRUE)
  tm <- system.time(e <- ns$joint_loo(prob, b, nmax = Inf))[["elapsed"]]
  g1 <- gc()
  data.frame(n = n, seconds = tm, cvm = e$cvm, max_mb = g1[2, 6] - g0[2, 6])
}
show(do.call(rbind, lapply(big, joint_time)), "joint_loo(), fast engine")
