# A worked example on generated data: two groups of 30 variables whose
# precision matrices differ in 6 entries; estimate the difference along a
# penalty path, select a penalty, de-bias every entry, print the strongest
# differential edges with their intervals and the network at a false
# discovery rate of 0.1, and write a heatmap of the estimate beside the
# truth to mavrek-demo.png.
library(mavrek)
set.seed(2026)
p <- 30
sim <- sim_diffnet(p = p, n1 = 300, n2 = 300, nchange = 6)
cat(sprintf("Two groups of %d variables, n1 = n2 = 300; Theta2 - Theta1 has %d nonzero entries above the diagonal.\n\n",
            p, sum(sim$Delta[upper.tri(sim$Delta)] != 0)))

t0 <- proc.time()[["elapsed"]]
fit <- dtrace(sim$x1, sim$x2, progress = FALSE)          # 30 penalties, warm starts
t_fit <- proc.time()[["elapsed"]] - t0
print(fit)
cat(sprintf("(path fitted in %.2f s)\n\n", t_fit))

t0 <- proc.time()[["elapsed"]]
ci <- debias(fit, progress = FALSE)                      # every entry (p <= 200)
t_ci <- proc.time()[["elapsed"]] - t0
ci$truth <- sim$Delta[cbind(ci$row, ci$col)]
off <- ci[ci$row != ci$col, ]
off <- off[order(off$p.value), ]
cat(sprintf("Strongest differential edges (de-biased estimates, 95%% intervals; %.2f s for %d entries):\n",
            t_ci, nrow(ci)))
print.data.frame(utils::head(off[, c("var1", "var2", "estimate", "debiased", "se",
                                    "lower", "upper", "p.value", "truth")], 10),
                 digits = 3, row.names = FALSE)

est <- coef(fit)
truth_up <- sim$Delta != 0 & upper.tri(sim$Delta)
est_up <- est != 0 & upper.tri(est)
cat(sprintf("\nSelected edges: %d, of which %d true (the truth has %d).\n",
            sum(est_up), sum(est_up & truth_up), sum(truth_up)))
# The differential network at a false discovery rate of 0.1: the edges
# adjusted by Benjamini-Hochberg as one family (the diagonal as another),
# from the de-biased values above (theta = ci reuses their precision
# estimates).
net <- diffnet(fit, fdr = 0.1, theta = ci, progress = FALSE)
hit <- sim$Delta[cbind(net$edges$row, net$edges$col)] != 0
cat(sprintf("Network at FDR 0.1 (diffnet): %d edges, of which %d true.\n\n",
            nrow(net$edges), sum(hit)))

png("mavrek-demo.png", width = 1000, height = 520, res = 110)
plot(fit, truth = sim$Delta, main = sprintf("estimate (lambda = %.3g)", attr(est, "lambda")))
invisible(dev.off())
cat("Heatmap of the estimate beside the truth written to", file.path(getwd(), "mavrek-demo.png"), "\n")
