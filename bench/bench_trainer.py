"""One training epoch of the phase tracker at the trainer's defaults (50 sequences of 20 frames,
N = 4 objects, D = 4, bands 4/8/16, 5 steps): `train_phase_tracker` against the same loop in plain
PyTorch written the way a competent user would (every frame of a sequence encoded in one batch,
the earlier frames evolved in one batch, the pairs' similarities from one batched product,
torch.optim.Adam with per-tensor clip_grad_norm_, validation of 10 sequences under no_grad with
greedy matching), and the training pass alone written pair by pair. The velk epoch time is the difference of runs of 1 and 1 + E epochs divided by
E (dataset generation, set-up and the final evaluation cancel out). Prints times and the ratio
(PyTorch time / velk time; above 1 means velk is faster). Use `--cores N` for equal thread
counts."""
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from _cores import pin_from_argv, timed  # noqa: E402

CORES = pin_from_argv()


import torch  # noqa: E402

import velk._velk_core as core  # noqa: E402
from bench_tracker import t_encode, t_evolve, t_greedy, torch_model  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(CORES)
N, T, D, TRAIN, VAL = 4, 20, 4, 50, 10


def torch_data(count, seed):
    g = torch.Generator().manual_seed(seed)
    out = []
    for _ in range(count):
        pos = torch.rand(T, N, 2, generator=g) * 10
        app = (torch.randn(1, N, D - 2, generator=g) * 0.5).expand(T, N, D - 2)
        out.append(torch.cat([pos, app], 2))  # [T, N, D]
    return out


def t_batched_similarity(a, b, pairs):
    k = a.shape[1]
    fa = torch.cat([torch.cos(a), torch.sin(a)], 1).reshape(pairs, N, 2 * k)
    fb = torch.cat([torch.cos(b), torch.sin(b)], 1).reshape(pairs, N, 2 * k)
    return (fa @ fb.transpose(1, 2)) / (k**0.5 + 1e-6) ** 2


def t_pair_losses(sim):
    logits = torch.log_softmax(sim / 0.1, dim=2)
    return -torch.diagonal(logits, dim1=1, dim2=2).mean(1)


def torch_epoch(model, params, opt, train, val, lr):
    enc, w = model
    for group in opt.param_groups:
        group["lr"] = lr
    total = 0.0
    for seq in train:
        usable = seq.abs().sum((1, 2)) >= 1e-8
        if not bool(usable.all()):
            raise RuntimeError("the benchmark data has no blank frames")
        phase, amp = t_encode(seq.reshape(T * N, D), enc)
        e, _ = t_evolve(phase[: (T - 1) * N], amp[: (T - 1) * N], w)
        sim = t_batched_similarity(e, phase[N:], T - 1)
        loss = t_pair_losses(sim).mean() + 0.1 * ((sim[:-1] - sim[1:]) ** 2).reshape(T - 2, -1).mean(1).mean()
        total += loss.item()
        opt.zero_grad()
        loss.backward()
        torch.sqrt(sum((p.grad**2).sum() for p in params if p.grad is not None)).item()  # the logged norm
        for p in params:
            torch.nn.utils.clip_grad_norm_([p], 1.0)
        opt.step()
    with torch.no_grad():
        vl = vip = 0.0
        for seq in val:
            phase, amp = t_encode(seq.reshape(T * N, D), enc)
            prev = phase[: (T - 1) * N]
            ev, _ = t_evolve(torch.cat([prev, prev]), torch.cat([torch.ones_like(prev), amp[: (T - 1) * N]]), w)
            track = t_batched_similarity(ev[: (T - 1) * N], phase[N:], T - 1)
            matched = sum(sum(m >= 0 for m in t_greedy(track[k], 0.3)) for k in range(T - 1))
            vip += matched / ((T - 1) * N)
            vl += t_pair_losses(t_batched_similarity(ev[(T - 1) * N:], phase[N:], T - 1)).mean().item()
    return total / len(train), vl / len(val), vip / len(val)


def torch_epoch_pairwise(model, params, opt, train, lr):
    """The training pass pair by pair, each pair through the two-frame pass (the loop as the
    trainer describes it, without the batching)."""
    enc, w = model
    for group in opt.param_groups:
        group["lr"] = lr
    for seq in train:
        sims, losses = [], []
        for t in range(1, T):
            p, a = t_encode(seq[t - 1], enc)
            q, _ = t_encode(seq[t], enc)
            e, _ = t_evolve(p, a, w)
            sim = t_batched_similarity(e, q, 1)
            sims.append(sim[0])
            losses.append(t_pair_losses(sim)[0])
        loss = sum(losses) / len(losses) + 0.1 * torch.stack(
            [((x - y) ** 2).mean() for x, y in zip(sims, sims[1:])]).mean()
        loss.item()
        opt.zero_grad()
        loss.backward()
        for p in params:
            torch.nn.utils.clip_grad_norm_([p], 1.0)
        opt.step()


def main():
    print(f"cores: {CORES}")
    extra = 3

    def velk_run(epochs):
        return lambda: core.train_phase_tracker(D, max_epochs=epochs, patience=1000)

    t1 = timed(velk_run(1), 5)
    tn = timed(velk_run(1 + extra), 5)
    velk_epoch = (tn - t1) / extra

    enc, w = torch_model()
    params = [x.requires_grad_() for pair in enc for x in pair] + [x.requires_grad_() for x in w]
    opt = torch.optim.Adam(params, lr=3e-4, betas=(0.9, 0.999), eps=1e-5)
    train, val = torch_data(TRAIN, 1), torch_data(VAL, 2)
    torch_time = timed(lambda: torch_epoch((enc, w), params, opt, train, val, 3e-4), 5)

    pairwise = timed(lambda: torch_epoch_pairwise((enc, w), params, opt, train, 3e-4), 3)
    print(f"one epoch (50 x 20 frames, N=4, D=4): velk {velk_epoch * 1e3:8.2f} ms")
    print(f"  pytorch, batched per sequence   {torch_time * 1e3:8.2f} ms   ratio {torch_time / velk_epoch:5.2f}x")
    print(f"  pytorch, pair by pair (training only) {pairwise * 1e3:8.2f} ms   ratio {pairwise / velk_epoch:5.2f}x")


if __name__ == "__main__":
    main()
