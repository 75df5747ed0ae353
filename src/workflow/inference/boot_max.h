// The bootstrap of the largest studentised de-biased entry.
//
// With the centred scores s_kj of entry j over the pooled observations k
// (entry minus de-biased value = sum_k s_kj, to first order: each score is
// minus its observation's influence; the sign matters to no draw) and scale
// sigma_j, the statistic max_j |z_j| is compared with the draws
//   T*_b = max_j |sum_k e_kb s_kj| / sigma_j,   b = 1..B,
// the e_kb independent standard normal multipliers: given the data, each
// sum has variance sum_k s_kj^2 = sigma_j^2 (the empirical variance), so
// the draws reproduce the covariance of the z-values under the null
// (debias(bootstrap = "normal"); its default "welch" compares the same
// draws with the z-values carried to the normal scale from their t laws,
// and "t" is the bootstrap-t below). The B x m matrix of the sums is never
// held whole: it is formed a chunk of entries at a time, and only its row
// maxima kept.
#ifndef MAVREK_WORKFLOW_INFERENCE_BOOT_MAX_H
#define MAVREK_WORKFLOW_INFERENCE_BOOT_MAX_H

#include "kernels/poll.h"
#include "kernels/view.h"

namespace mavrek {
namespace inference {

// The chunk of entries a product covers. Every chunk is this wide (the last
// one padded with zero columns), so that every entry's sums come out of a
// product of the same shape wherever the entry falls in a call, whatever
// order a product kernel gives to the columns left over from its register
// blocks: the bootstrap of a set of entries split into blocks gives the
// same maxima as one call over all of them, as debias() needs for results
// that do not depend on the plan. (Eigen's kernels here sum a partial last
// block in the same order, so the padding is a guarantee, not a mend.)
constexpr int boot_chunk = 64;

// E: N x B multipliers; scores: N x m; scale: m values. out[b] = the
// largest |(E' scores)_bj| / scale[j] over the entries j whose scale is
// positive and finite and whose quotient is finite, 0 when there is none.
// on_eigen: the products on Eigen's kernels, else on the host's dgemm. The
// poll is asked between chunks (kern::Interrupted).
void bootstrap_maxima(const MatView& E, const MatView& scores,
                      const double* scale, bool on_eigen, double* out,
                      kern::Poll& poll);

// The bootstrap-t: the draw re-estimates each entry's standard error too.
// With E the counts w_kb of a resample drawn within each group (rows
// 0 .. n1 - 1 group 1, the rest group 2, 0 < n1 < N; the scores of each
// group centred,
// s_kj = (q_kj - mean_j) / sqrt(n_g (n_g - 1)), so that sum_k s_kj^2 is the
// entry's empirical variance), the resample's de-biased entry moves by
//   a_bj = sum_g sum_{k in g} (w_kb - 1) s_kj
// and its empirical variance is
//   v_bj = sum_g [ sum_{k in g} w_kb s_kj^2 - (sum_{k in g} w_kb s_kj)^2 / n_g ]
// (the sample variance of the resampled terms over n_g, in the scale of the
// scores); out[b] = the largest |a_bj| / sqrt(v_bj) over the entries whose
// v_bj is positive and whose quotient is finite, 0 when there is none.
// Dividing each draw by its own standard error carries into the draws the
// dependence between an entry's value and its estimated scale, which with
// few observations or heavy tails shapes the far tail of max |z|.
void bootstrap_t_maxima(const MatView& E, const MatView& scores, int n1,
                        bool on_eigen, double* out, kern::Poll& poll);

}  // namespace inference
}  // namespace mavrek

#endif
