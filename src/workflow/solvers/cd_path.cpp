// Coordinate descent over symmetric pairs along a path of penalties.
//
// The loss L(D) = 1/2 <D, S2 D S1> - <B, D>, B = S1 - S2, has on symmetric D
// the gradient G = 1/2 (S2 D S1 + S1 D S2) - B. A move of the pair
// (i, j), i < j, by t adds t (e_i e_j' + e_j e_i') to D; along it the
// penalised objective changes by
//   2 t G_ij + 1/2 a t^2 + 2 lambda (|D_ij + t| - |D_ij|),
//   a = <E, S2 E S1> = S2_ii S1_jj + S2_jj S1_ii + 2 S2_ij S1_ij,
// so the exact minimiser is D_ij <- soft(D_ij - G_ij / q, lambda / q) with
// q = a / 2 (an off-diagonal pair counts twice in both the loss and the
// penalty). A diagonal move has q = S2_ii S1_ii. q >= 0 for positive
// semi-definite S1, S2; a coordinate with q = 0 is left where it is.
//
// The gradient at one entry is never taken from a full p x p product. The
// state keeps W = S2 D and V = S1 D, whose column m is zero unless column m
// of D has a nonzero entry; with R the set of those columns, and D, S1, S2
// symmetric,
//   (S2 D S1)_ij = (S1 D S2)_ji = sum_{m in R} V_jm S2_mi,
//   (S1 D S2)_ij = (S2 D S1)_ji = sum_{m in R} W_jm S1_mi,
// so G_ij costs 2 |R| products that read row j of W and V and column i of
// S1 and S2. Row j is gathered into a contiguous buffer and kept equal to
// the row, entry for entry, as moves change W and V: the sums of a move then
// run over contiguous memory, where they vectorise, instead of a strided row
// of a p x p matrix. A move changes two columns of W and of V by multiples
// of columns of S2 and S1 (4p products, vectorised as well). These dense
// sums and updates are most of the time of a dense path end, and they run
// on the widest instructions the processor has (kernels/vec_pair.h:
// four-wide fused multiply-adds where AVX2 is present, chosen at run time
// over the two-wide baseline the build may assume). The path is therefore
// exact to its optimality conditions rather than to a fixed order of
// rounding: the kernel chosen, the BLAS and the compiler's contraction of
// a * b + c into one instruction (kernels/exact_fp.h is not included here)
// may change the last bits of an iterate. The whole gradient, needed to
// check the optimality conditions over all p(p+1)/2 entries, comes from
// one symmetric rank-2|R| update on the BLAS or Eigen's product kernels
// (below), done once per check.
//
// The order of the moves decides how much of that memory each one brings
// from far away. A move of (i, j) reads columns i and j of S1 and S2 and
// rewrites columns i and j of W and V. Swept column by column, the columns
// j stay in cache from one move to the next but the columns i change at
// every move: at p = 1000 the four arrays take 32 MB, and a move waits on
// about 48 KB from memory for 12p flops. So from p = 500 on (block_width())
// the sweeps go through blocks of 32 consecutive columns (16 from
// p = 1500), and through each block row by row: the moves that share a row
// i, one per column of the block in the working set, follow one another
// and find columns i of all four arrays in cache, while the columns of the
// block stay there for the whole block. The rows of W and V of all the
// block's columns are held at once, so that every move reads its row j
// from the buffers.
// Coordinate descent converges in any order of the coordinates; the order
// changes only the iterates on the way.
//
// Along the path (decreasing lambda) every piece of state is carried over:
// the estimate, W and V, the working set of entries the sweeps visit, and the
// gradient of the last check, which screens the next penalty by the strong
// rule: an entry enters the working set when |G_ij| > w_ij (2 lambda_k -
// lambda_{k-1}). The rule can be wrong; the check over all entries after
// the sweeps adds every entry that violates its optimality condition and
// the sweeps run again, so the result is exact whatever the screening did.
// Within the working set, sweeps over its nonzero entries alternate with
// full sweeps until a full sweep sees no violation above tol * lambda.
//
// When both covariance matrices are singular the loss is flat along many
// directions and coordinate descent can crawl; the sweep budget per penalty
// bounds that, and the path ends at the first penalty that exhausts it, so
// that the caller can continue the path with another method.
#include "workflow/solvers/cd_path.h"

#include "kernels/vec_pair.h"
#include "kernels/host_blas.h"

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>

#include <algorithm>
#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#ifndef FCONE
#define FCONE
#endif

namespace mavrek {
namespace cdp {

namespace {

using idx = std::ptrdiff_t;
using path::block_cols;
using path::Poll;
using path::Problem;
using path::soft;
using path::violation;

// An entry whose optimality condition already holds to this fraction of
// the tolerance is left where it is: its move would change the estimate by
// next to nothing but cost the update of four columns. Every move still
// lowers the objective, the sweeps still end only when no entry violates
// its condition by more than the tolerance, and the full check after them
// is unchanged, so the accuracy of the result is the same; at the dense end
// of a path most of the moves of the last sweeps are of this kind. The
// fraction trades the column updates saved against the violation the
// sweeps leave, which the full check keeps within the tolerance whatever
// the fraction is.
constexpr double settled = 0.3;
// The sweeps over the nonzero entries between two sweeps over the working
// set stop once they have cut the violation to this fraction (solve_ws()).
constexpr double inner_reduction = 0.1;
// Rounds of sweeps and full checks per penalty before giving up on a
// violation that only the rounding of the sweeps' gradients hides.
constexpr int max_rounds = 20;

// Width of the column blocks of the sweeps (WorkingSet::sort()): from
// p = 500 up, where the four p x p arrays of a move (S1, S2, W, V: 8 MB at
// p = 500) no longer stay in the processor's caches, 32 columns, and 16
// from p = 1500 on, so that the columns and held rows of a block (six
// arrays of 8 p bytes per column) stay within about 1.5 MB; below p = 500
// the blocks would buy nothing and the sweeps go column by column. The
// environment variable MAVREK_SWEEP_BLOCK (a width from 1 to 1024) sets the
// width for every p, to compare the orders; a width above p is one block.
inline std::ptrdiff_t block_width(std::ptrdiff_t p) {
    const char* env = std::getenv("MAVREK_SWEEP_BLOCK");
    if (env != nullptr) {
        char* end = nullptr;
        const long w = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && w >= 1 && w <= 1024) return w;
    }
    if (p < 500) return 1;
    return p < 1500 ? 32 : 16;
}

// The values of the estimate at positions i + p j, i <= j: the entries that
// have been nonzero on the path (one that returns to zero keeps its place,
// with value 0), by open addressing with linear probing in a table of a
// power-of-two size at least twice the entries, so that the memory follows
// the support rather than p^2. The table grows by doubling, never per entry.
class PosValues {
public:
    PosValues() : key_(16, -1), val_(16, 0.0) {}

    double get(idx pos) const {
        for (std::size_t h = slot(pos);; h = (h + 1) & mask()) {
            if (key_[h] == pos) return val_[h];
            if (key_[h] < 0) return 0.0;
        }
    }

    void set(idx pos, double v) {
        std::size_t h = slot(pos);
        for (;; h = (h + 1) & mask()) {
            if (key_[h] == pos) {
                val_[h] = v;
                return;
            }
            if (key_[h] < 0) break;
        }
        if (v == 0.0) return;  // absent entries are zero already
        key_[h] = pos;
        val_[h] = v;
        if (2 * ++n_ > key_.size()) grow();
    }

private:
    std::vector<idx> key_;     // -1: empty
    std::vector<double> val_;
    std::size_t n_ = 0;
    int shift_ = 60;           // 64 - log2 of the table's size

    std::size_t mask() const { return key_.size() - 1; }
    std::size_t slot(idx pos) const {
        return static_cast<std::size_t>(
            (static_cast<std::uint64_t>(pos) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow() {
        std::vector<idx> k(2 * key_.size(), -1);
        std::vector<double> v(2 * key_.size(), 0.0);
        k.swap(key_);
        v.swap(val_);
        --shift_;
        for (std::size_t t = 0; t < k.size(); ++t) {
            if (k[t] < 0) continue;
            std::size_t h = slot(k[t]);
            while (key_[h] >= 0) h = (h + 1) & mask();
            key_[h] = k[t];
            val_[h] = v[t];
        }
    }
};

// The estimate D with the products W = S2 D and V = S1 D that every move
// reads and writes, the set R of the columns of D with a nonzero entry
// (outside R the columns of W and V are zero), and the rows of W and V held
// for the block of columns being swept. Only the columns in R of W and V
// are stored, in slots of chunk_cols columns allocated as R grows, so that
// the products take p |R| doubles each rather than p^2; D's values are
// kept by position (PosValues). Its work goes to the path's clock.
class Estimate {
public:
    Estimate(const Problem& pb, idx blk, path::WorkClock& clock)
        : p_(pb.p), S1_(pb.S1), S2_(pb.S2), clock_(clock), slot_(p_, -1),
          blk_(blk),
          wrow_(static_cast<std::size_t>(blk_) * p_, 0.0),
          vrow_(static_cast<std::size_t>(blk_) * p_, 0.0),
          colnnz_(p_, 0),
          ops_(kern::vec_pair()) {}

    // D at position i + p j, i <= j.
    double at(idx pos) const { return D_.get(pos); }
    // Column m (in R) of W = S2 D, and the sorted columns R.
    const double* wcol(idx m) const { return slot_ptr(wchunks_, slot_[m]); }
    const std::vector<idx>& nodes() const { return nodes_; }

    // G_ij from rows j of V and W, over the columns in R. Once R holds half
    // the columns or more, the sums run over all p entries (the buffers are
    // zero outside R) as contiguous dot products (ops_.dot); below
    // that, over R, with four partial sums so that the products do not
    // wait, one after the other, for the addition before them.
    double grad(idx i, idx j) {
        hold_row(j);
        const double* s1i = S1_ + p_ * i;
        const double* s2i = S2_ + p_ * i;
        const double* w = wrow_.data() + (j - blk0_) * p_;
        const double* v = vrow_.data() + (j - blk0_) * p_;
        const idx r = static_cast<idx>(nodes_.size());
        double s;
        if (2 * r >= p_) {
            s = ops_.dot(v, s2i, w, s1i, p_);
        } else {
            const idx* at = nodes_.data();
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            idx k = 0;
            for (; k + 4 <= r; k += 4) {
                const idx m0 = at[k], m1 = at[k + 1], m2 = at[k + 2],
                          m3 = at[k + 3];
                s0 += v[m0] * s2i[m0] + w[m0] * s1i[m0];
                s1 += v[m1] * s2i[m1] + w[m1] * s1i[m1];
                s2 += v[m2] * s2i[m2] + w[m2] * s1i[m2];
                s3 += v[m3] * s2i[m3] + w[m3] * s1i[m3];
            }
            for (; k < r; ++k) s0 += v[at[k]] * s2i[at[k]] + w[at[k]] * s1i[at[k]];
            s = (s0 + s1) + (s2 + s3);
        }
        clock_.tick(2.0 * static_cast<double>(r) + 1.0);
        return 0.5 * s - b(i, j);
    }

    // The value of entry (i, j), i <= j, changes from x to xn.
    void apply(idx i, idx j, double x, double xn) {
        D_.set(i + p_ * j, xn);
        add_pair(i, j, xn - x);
        if (x == 0.0) {
            node_inc(j);
            if (i != j) node_inc(i);
        } else if (xn == 0.0) {
            node_dec(j);
            if (i != j) node_dec(i);
        }
    }

    // W = S2 D and V = S1 D afresh from the nonzero entries, which all lie
    // in the working set ws; no row is held afterwards.
    void rebuild(const std::vector<idx>& ws) {
        blk0_ = -1;
        for (idx m : nodes_) {
            std::fill(wcol_w(m), wcol_w(m) + p_, 0.0);
            std::fill(vcol_w(m), vcol_w(m) + p_, 0.0);
        }
        for (idx pos : ws) {
            const double d = D_.get(pos);
            if (d == 0.0) continue;
            add_pair(pos % p_, pos / p_, d);
        }
    }

private:
    // Columns per chunk of the storage of W and V.
    static constexpr idx chunk_cols = 32;

    idx p_;
    const double* S1_;
    const double* S2_;
    path::WorkClock& clock_;
    PosValues D_;              // the estimate, entries i <= j
    // Column m of W (and of V) is at slot slot_[m] of the chunks, -1 when it
    // has none (the column is zero); released slots are reused.
    std::vector<int> slot_;
    std::vector<std::unique_ptr<double[]>> wchunks_, vchunks_;
    std::vector<int> free_;
    int nslots_ = 0;
    // The sweeps visit the columns of D in blocks of blk_ and hold rows
    // blk0_ .. blk0_ + nblk_ - 1 of W and of V (blk0_ < 0: none held), row
    // blk0_ + b at offset b p of the buffers. Entries outside R are zero, as
    // are the columns of W and V they stand for.
    idx blk_;
    std::vector<double> wrow_, vrow_;
    idx blk0_ = -1, nblk_ = 0;
    std::vector<int> colnnz_;  // nonzero entries of each column of D
    std::vector<idx> nodes_;   // columns with a nonzero entry (the set R), sorted
    kern::VecPair ops_;        // the dense sums and updates of a move

    double b(idx i, idx j) const { return S1_[i + p_ * j] - S2_[i + p_ * j]; }

    double* slot_ptr(const std::vector<std::unique_ptr<double[]>>& c, int s) const {
        return c[static_cast<std::size_t>(s / chunk_cols)].get() +
               static_cast<std::size_t>(s % chunk_cols) * p_;
    }
    double* wcol_w(idx m) { return slot_ptr(wchunks_, slot_[m]); }
    double* vcol_w(idx m) { return slot_ptr(vchunks_, slot_[m]); }

    // A slot for column m (zero when new).
    void acquire(idx m) {
        if (slot_[m] >= 0) return;
        int s;
        if (!free_.empty()) {
            s = free_.back();
            free_.pop_back();
        } else {
            if (nslots_ % chunk_cols == 0) {
                const std::size_t n = static_cast<std::size_t>(chunk_cols) * p_;
                wchunks_.emplace_back(new double[n]());
                vchunks_.emplace_back(new double[n]());
            }
            s = nslots_++;
        }
        slot_[m] = s;
    }

    // R is kept sorted, so that the reads of a row of W and of a column of
    // S1 over R go through memory in one direction with a near-constant
    // stride, which the hardware prefetchers follow.
    void node_inc(idx m) {
        if (colnnz_[m]++ == 0)
            nodes_.insert(std::lower_bound(nodes_.begin(), nodes_.end(), m), m);
    }

    // Column m of D has become zero: so is column m of W, exactly; its slot
    // is released, zeroed for the next column that takes it.
    void node_dec(idx m) {
        if (--colnnz_[m] == 0) {
            nodes_.erase(std::lower_bound(nodes_.begin(), nodes_.end(), m));
            std::fill(wcol_w(m), wcol_w(m) + p_, 0.0);
            std::fill(vcol_w(m), vcol_w(m) + p_, 0.0);
            free_.push_back(slot_[m]);
            slot_[m] = -1;
            for (idx b = 0; b < blk_; ++b) {
                wrow_[b * p_ + m] = 0.0;
                vrow_[b * p_ + m] = 0.0;
            }
        }
    }

    // Rows j of W and V, with the other rows of j's block, into the
    // buffers (over R; the rest stays zero). Row m of a block's rows is
    // read as nblk_ contiguous entries of each column of W and V.
    void hold_row(idx j) {
        const idx j0 = j - j % blk_;
        if (blk0_ == j0) return;
        const idx nb = std::min(blk_, p_ - j0);
        for (idx m : nodes_) {
            const double* wm = wcol_w(m) + j0;
            const double* vm = vcol_w(m) + j0;
            for (idx b = 0; b < nb; ++b) {
                wrow_[b * p_ + m] = wm[b];
                vrow_[b * p_ + m] = vm[b];
            }
        }
        blk0_ = j0;
        nblk_ = nb;
    }

    // Column c of W and V gains t times column k of S2 and S1; the held
    // rows follow with the same operation on their entry c.
    void add_col(idx c, idx k, double t) {
        acquire(c);
        const double* s2k = S2_ + p_ * k;
        const double* s1k = S1_ + p_ * k;
        double* wc = wcol_w(c);
        double* vc = vcol_w(c);
        ops_.axpy(t, s2k, wc, s1k, vc, p_);
        if (blk0_ >= 0) {
            for (idx b = 0; b < nblk_; ++b) {
                wrow_[b * p_ + c] = wc[blk0_ + b];
                vrow_[b * p_ + c] = vc[blk0_ + b];
            }
        }
    }

    // W += S2 t (e_i e_j' + e_j e_i') and V += S1 t (e_i e_j' + e_j e_i'),
    // i <= j (one term when i = j): the rank-2 updates of a pair move, and
    // the terms of the exact rebuild.
    void add_pair(idx i, idx j, double t) {
        add_col(j, i, t);
        if (i != j) add_col(i, j, t);
        clock_.tick(2.0 * static_cast<double>(p_));
    }
};

// The working set: the entries on and above the diagonal that the sweeps
// visit, flagged at their positions i + p j and kept in the order of the
// sweeps. A second flag marks the candidates of the strong rule for the
// next penalty, as the last full check found them.
class WorkingSet {
public:
    WorkingSet(idx p, idx blk)
        : p_(p), blk_(blk), in_(static_cast<std::size_t>(p) * p, 0) {}

    bool contains(idx pos) const { return (in_[pos] & member) != 0; }
    bool empty() const { return ws_.empty(); }
    const std::vector<idx>& entries() const { return ws_; }

    void add(idx pos) {
        if (!contains(pos)) {
            in_[pos] |= member;
            ws_.push_back(pos);
        }
    }

    void flag(idx pos, bool candidate) {
        in_[pos] = static_cast<unsigned char>(
            (in_[pos] & member) | (candidate ? cand : 0));
    }
    bool flagged(idx pos) const { return (in_[pos] & cand) != 0; }

    // The order of the sweeps: by blocks of blk_ columns and, within a
    // block, by row, then by column (column by column when blk_ = 1). See
    // the head of the file for why.
    void sort() {
        if (blk_ == 1) {
            std::sort(ws_.begin(), ws_.end());
            return;
        }
        // Sorted as the keys (j / w) p w + i w + j % w, which run through
        // the blocks, then the rows, then the columns of a block, and map
        // back to the positions one to one.
        const idx p = p_, w = blk_;
        for (idx& pos : ws_) {
            const idx i = pos % p, j = pos / p;
            pos = (j / w) * p * w + i * w + j % w;
        }
        std::sort(ws_.begin(), ws_.end());
        for (idx& key : ws_) {
            const idx rem = key % (p * w);
            const idx j = (key / (p * w)) * w + rem % w;
            key = rem / w + p * j;
        }
    }

private:
    static constexpr unsigned char member = 1, cand = 2;
    idx p_, blk_;
    std::vector<unsigned char> in_;  // flags, at positions i + p j, i <= j
    std::vector<idx> ws_;            // the entries, in the order of the sweeps
};

// The gradient G = 1/2 (S2 D S1 + S1 D S2) - (S1 - S2) over all entries,
// formed afresh at every check of a penalty by blocks of block_cols
// columns, each block used at once and then overwritten (no p x p array):
// the check of the optimality conditions over all entries, the candidates
// of the strong-rule screen of the next penalty, and the residual sum of
// the information criterion. Not R's dtrace_grad(): the checks need it
// between sweeps, inside the run.
class FullGradient {
public:
    FullGradient(const Problem& pb, path::WorkClock& clock)
        : pb_(pb), p_(pb.p), S1_(pb.S1), S2_(pb.S2), clock_(clock),
          G_(static_cast<std::size_t>(p_) * std::min<idx>(block_cols, std::max<idx>(p_, 1)), 0.0),
          eigen_products_(kern::products_on_eigen()) {}

    // One pass over all entries i <= j with the gradient of the estimate
    // just rebuilt (est), which is G = 1/2 (X + X') - B with X = W_R S1_R.
    // With `check`, the largest violation of the optimality conditions at
    // penalty lam goes to vmax and the entries outside the working set that
    // violate by more than tol_abs join it (returns how many joined). Every
    // entry with |G_ij| > next w_ij is flagged as a candidate of the next
    // penalty (next < 0: none is). The residual sum sum_{i <= j} icw_ij
    // G_ij^2 goes to resid (0 without weights).
    idx pass(const Estimate& est, WorkingSet& ws, bool check, double lam,
             double tol_abs, double next, double& vmax, double& resid) {
        const std::vector<idx>& nodes = est.nodes();
        const idx r = static_cast<idx>(nodes.size());
        if (r > 0) {
            // With A = W_R (the columns of W in R) and B = S1_R (the same
            // columns of S1), X = A B' and X + X' = A B' + B A' is a
            // symmetric rank-2r update, of which only the upper triangle is
            // formed: half the products of X itself. Column blocks of the
            // triangle (two products above the diagonal block, a rank-2r
            // update on it) keep a poll between pieces of bounded work.
            // These products are most of a check's time, and a sizeable
            // part of a dense path's on the reference BLAS, whose dgemm is
            // several times slower than Eigen's blocked product: on that
            // BLAS they go to Eigen (kernels/host_blas.h), elsewhere to the
            // host's BLAS.
            Wr_.resize(static_cast<std::size_t>(p_) * r);
            Sr_.resize(static_cast<std::size_t>(p_) * r);
            for (idx k = 0; k < r; ++k) {
                const double* w = est.wcol(nodes[k]);
                std::copy(w, w + p_, Wr_.begin() + p_ * k);
                std::copy(S1_ + p_ * nodes[k], S1_ + p_ * (nodes[k] + 1),
                          Sr_.begin() + p_ * k);
            }
            clock_.tick(2.0 * static_cast<double>(p_) * r);
        }
        const bool icw = pb_.has_icw();
        idx added = 0;
        vmax = 0.0;
        resid = 0.0;
        for (idx c0 = 0; c0 < p_; c0 += block_cols) {
            const int nc = static_cast<int>(std::min(block_cols, p_ - c0));
            // rows 0 .. c0 + nc - 1 of the block's columns, at G_[i + p b]
            if (r == 0) {
                std::fill(G_.begin(), G_.begin() + p_ * nc, 0.0);  // X = 0
            } else {
                product(c0, nc, r);
                clock_.tick(static_cast<double>(p_) * r * nc);
            }
            for (idx b = 0; b < nc; ++b) {
                const idx j = c0 + b;
                const double* gcol = G_.data() + p_ * b;
                for (idx i = 0; i <= j; ++i) {
                    const idx pos = i + p_ * j;
                    const double g = 0.5 * gcol[i] - (S1_[pos] - S2_[pos]);
                    const bool in = ws.contains(pos);
                    if (check) {
                        const double v = violation(g, in ? est.at(pos) : 0.0,
                                                   lam * pb_.weight(i, j));
                        if (!(v <= vmax)) vmax = v;
                        if (!in && v > tol_abs) {
                            ws.add(pos);
                            ++added;
                        }
                    }
                    ws.flag(pos, next >= 0.0 && std::fabs(g) > next * pb_.weight(i, j));
                    if (icw) resid += pb_.icweight(i, j) * g * g;
                }
            }
        }
        // (the work of the passes over the entries, counted as the fill of
        // the whole gradient and its check always were)
        clock_.tick(static_cast<double>(p_) * p_);
        if (check) {
            if (added > 0) ws.sort();
            clock_.tick(0.5 * static_cast<double>(p_) * p_);
        }
        std::vector<double>().swap(Wr_);
        std::vector<double>().swap(Sr_);
        return added;
    }

    // Strong-rule screening: the candidates the last pass flagged join the
    // working set.
    void screen(WorkingSet& ws) {
        for (idx j = 0; j < p_; ++j)
            for (idx i = 0; i <= j; ++i) {
                const idx pos = i + p_ * j;
                if (!ws.contains(pos) && ws.flagged(pos)) ws.add(pos);
            }
        ws.sort();
        clock_.tick(0.5 * static_cast<double>(p_) * p_);
    }

private:
    const Problem& pb_;
    idx p_;
    const double* S1_;
    const double* S2_;
    path::WorkClock& clock_;
    std::vector<double> G_;        // one block of columns of the gradient
    bool eigen_products_;          // the products on Eigen's kernels
    std::vector<double> Wr_, Sr_;  // compact factors of the full product

    // Rows 0 .. c0 + nc - 1 of columns c0 .. c0 + nc - 1 of X + X' into G_
    // (leading dimension p; the lower part of the diagonal block is not
    // read).
    void product(idx c0, int nc, idx r) {
        const int ld = static_cast<int>(p_), kk = static_cast<int>(r);
        const double one = 1.0, zero = 0.0;
        const double* A = Wr_.data();
        const double* B = Sr_.data();
        double* C = G_.data();
        using Stride = Eigen::OuterStride<>;
        auto cview = [this](const double* x, idx rows, idx cols) {
            return Eigen::Map<const Eigen::MatrixXd, 0, Stride>(
                x, rows, cols, Stride(p_));
        };
        auto view = [this](double* x, idx rows, idx cols) {
            return Eigen::Map<Eigen::MatrixXd, 0, Stride>(x, rows, cols,
                                                          Stride(p_));
        };
        const int above = static_cast<int>(c0);
        if (eigen_products_) {
            // the diagonal block whole (its lower part is not read)
            const idx top = c0 + nc;
            view(C, top, nc).noalias() =
                cview(A, top, r) * cview(B + c0, nc, r).transpose();
            view(C, top, nc).noalias() +=
                cview(B, top, r) * cview(A + c0, nc, r).transpose();
        } else {
            if (above > 0) {
                F77_CALL(dgemm)("N", "T", &above, &nc, &kk, &one, A, &ld,
                                B + c0, &ld, &zero, C, &ld FCONE FCONE);
                F77_CALL(dgemm)("N", "T", &above, &nc, &kk, &one, B, &ld,
                                A + c0, &ld, &one, C, &ld FCONE FCONE);
            }
            F77_CALL(dsyr2k)("U", "N", &nc, &kk, &one, A + c0, &ld, B + c0,
                             &ld, &zero, C + c0, &ld FCONE FCONE);
        }
    }
};

// The path: per penalty, screening, sweeps and full checks until the
// optimality conditions hold, then the record of the estimate.
class PathSolver {
public:
    PathSolver(const Problem& pb, const Settings& set, Poll& poll,
               path::Progress* progress)
        : pb_(pb), set_(set), progress_(progress), p_(pb.p), S1_(pb.S1),
          S2_(pb.S2), clock_(poll),
          blk_(std::min(block_width(p_), std::max<idx>(p_, 1))),
          est_(pb, blk_, clock_), grad_(pb, clock_), ws_(p_, blk_) {}

    void run(const double* lambda, int nlambda, Output& out) {
        // Unpenalised entries are always visited.
        if (!pb_.penalize_diagonal)
            for (idx i = 0; i < p_; ++i) ws_.add(i + p_ * i);
        // the candidates of the first penalty, from the gradient at the start
        full_gradient(false, 0.0, 0.0, screen_threshold(lambda, 0));
        for (int k = 0; k < nlambda; ++k) {
            const double lam = lambda[k];
            const double next = k + 1 < nlambda ? screen_threshold(lambda, k + 1) : -1.0;
            sweeps_ = moves_ = passes_ = 0;
            clock_.total = 0.0;
            grad_.screen(ws_);
            const double tol_abs = set_.tol * lam;
            skip_ = settled * tol_abs;
            bool ok = true;
            double v = 0.0;
            for (int round = 0;; ++round) {
                if (!ws_.empty()) ok = solve_ws(lam, tol_abs);
                const idx added = full_gradient(true, lam, tol_abs, next, &v);
                ++passes_;
                if (added == 0 &&
                    (v <= tol_abs || !ok || round + 1 >= max_rounds))
                    break;
            }
            record(k, lam, v, ok && v <= tol_abs, out);
            if (progress_ != nullptr && ok && v <= tol_abs) progress_->penalty_done();
            // The estimate of a penalty whose budget ran out is reported,
            // but the path stops there: a start that is not optimal would
            // make every later penalty slower still. Past the work limit
            // the later (denser) penalties cost more still, so the path
            // ends there too.
            if (!ok) break;
            if (set_.max_work > 0.0 &&
                clock_.total >
                    set_.max_work * static_cast<double>(p_) * p_ * p_)
                break;
        }
    }

private:
    const Problem& pb_;
    const Settings& set_;
    path::Progress* progress_;
    idx p_;
    const double* S1_;
    const double* S2_;
    // Work is counted in the products of the gradient and the update of W
    // (2 |R| and 2p per move, p^2 |R| per full gradient), the measure the
    // work limit of the path was set in; it is also the clock of the polls,
    // and its total is the work of the current penalty.
    path::WorkClock clock_;
    idx blk_;  // the width of the column blocks of the sweeps
    Estimate est_;
    FullGradient grad_;
    WorkingSet ws_;
    double sweeps_ = 0.0, moves_ = 0.0, passes_ = 0.0;
    double skip_ = 0.0;  // settled * the tolerance of the current penalty
    double resid_ = 0.0;  // the residual sum of the last full gradient

    // The strong rule's threshold of penalty k: an entry enters its working
    // set when |G_ij| > w_ij (2 lambda_k - lambda_{k-1}) with the gradient
    // of the last check (lambda_k itself at the first penalty).
    static double screen_threshold(const double* lambda, int k) {
        const double lam = lambda[k];
        const double lam_prev = k > 0 ? lambda[k - 1] : lam;
        return std::max(0.0, std::min(lam, 2.0 * lam - lam_prev));
    }

    // W and V afresh from the nonzero entries, then one pass of the
    // gradient from them (FullGradient::pass) whose largest violation goes
    // to *v; returns the entries that joined the working set.
    idx full_gradient(bool check, double lam, double tol_abs, double next,
                      double* v = nullptr) {
        est_.rebuild(ws_.entries());
        double vmax = 0.0;
        const idx added = grad_.pass(est_, ws_, check, lam, tol_abs, next, vmax, resid_);
        if (v != nullptr) *v = vmax;
        return added;
    }

    // One exact coordinate minimisation; returns the violation of the
    // optimality condition of the entry before the move.
    double move(idx pos, double lam) {
        const idx i = pos % p_, j = pos / p_;
        const double g = est_.grad(i, j);
        const double x = est_.at(pos);
        const double wl = lam * pb_.weight(i, j);
        const double v = violation(g, x, wl);
        if (v <= skip_) {
            ++moves_;
            return v;
        }
        const double q =
            (i == j) ? S2_[i + p_ * i] * S1_[i + p_ * i]
                     : 0.5 * (S2_[i + p_ * i] * S1_[j + p_ * j] +
                              S2_[j + p_ * j] * S1_[i + p_ * i]) +
                           S2_[i + p_ * j] * S1_[i + p_ * j];
        ++moves_;
        if (!(q > 0.0) || !std::isfinite(q)) return v;
        const double xn = soft(x - g / q, wl / q);
        if (xn != x && std::isfinite(xn)) est_.apply(i, j, x, xn);
        return v;
    }

    // A sweep over the working set (or its nonzero entries); returns the
    // largest violation seen, NaN when one was NaN.
    double sweep(bool nonzero_only, double lam) {
        const std::vector<idx>& ws = ws_.entries();
        double vmax = 0.0;
        for (std::size_t k = 0; k < ws.size(); ++k) {
            const idx pos = ws[k];
            if (nonzero_only && est_.at(pos) == 0.0) continue;
            const double v = move(pos, lam);
            if (!(v <= vmax)) vmax = v;
        }
        ++sweeps_;
        return vmax;
    }

    // Sweeps over the working set alternate with sweeps over its nonzero
    // entries, which bring the violation down to a tenth of what the last
    // sweep over the working set saw (or to the tolerance). Driving them to
    // the tolerance every time would be wasted: the next sweep over the
    // working set moves entries in and out of the support, and the nonzero
    // entries then have to converge again from there (at the dense end of a
    // path, five or six such rounds per penalty, of 4-17 sweeps each at
    // about a quarter of the violation per sweep, down to 1e-6). Only a
    // sweep over the whole working set that sees no violation above the
    // tolerance ends the penalty.
    bool solve_ws(double lam, double tol_abs) {
        while (sweeps_ < set_.max_sweeps) {
            const double vws = sweep(false, lam);
            if (vws <= tol_abs) return true;
            const double target = std::max(tol_abs, inner_reduction * vws);
            while (sweeps_ < set_.max_sweeps) {
                if (sweep(true, lam) <= target) break;
            }
        }
        return false;
    }

    void record(int k, double lam, double v, bool ok, Output& out) {
        std::vector<idx> nz;
        for (idx pos : ws_.entries())
            if (est_.at(pos) != 0.0) nz.push_back(pos);
        std::sort(nz.begin(), nz.end());
        for (idx pos : nz) {
            out.row.push_back(static_cast<int>(pos % p_));
            out.col.push_back(static_cast<int>(pos / p_));
            out.pen.push_back(k);
            out.x.push_back(est_.at(pos));
        }
        out.kkt.push_back(v / lam);
        out.resid.push_back(resid_);
        out.sweeps.push_back(sweeps_);
        out.moves.push_back(moves_);
        out.passes.push_back(passes_);
        out.work.push_back(clock_.total / (static_cast<double>(p_) * p_ * p_));
        out.converged.push_back(ok ? 1 : 0);
    }
};

}  // namespace

void run_path(const path::Problem& pb, const double* lambda, int nlambda,
              const Settings& set, path::Poll& poll, Output& out,
              path::Progress* progress) {
    PathSolver(pb, set, poll, progress).run(lambda, nlambda, out);
}

}  // namespace cdp
}  // namespace mavrek
