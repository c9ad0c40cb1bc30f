#!/usr/bin/env python3
"""Makes the byte-exact vectors of the agreement record tests with independent tools.

Python's standard library only lays out bytes; every hash comes from `b3sum --derive-key CONTEXT`
and every signature from `openssl pkeyutl -sign` (Ed25519 is deterministic). The output is checked
in as vectors.txt and copied into vectors_test.cpp; rerun to check nothing drifted:
    python3 make_vectors.py > vectors.txt
"""
import os
import struct
import subprocess
import tempfile


def b3(context: str, material: bytes) -> bytes:
    out = subprocess.run(["b3sum", "--derive-key", context, "--no-names", "--raw"],
                         input=material, capture_output=True, check=True).stdout
    assert len(out) == 32
    return out


def ed25519_sign(seed: bytes, message: bytes) -> bytes:
    # PKCS#8 wrapping of a raw Ed25519 seed (RFC 8410).
    der = bytes.fromhex("302e020100300506032b657004220420") + seed
    with tempfile.TemporaryDirectory() as d:
        key, msg = os.path.join(d, "k.der"), os.path.join(d, "m.bin")
        open(key, "wb").write(der)
        open(msg, "wb").write(message)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-keyform", "DER",
                              "-rawin", "-in", msg], capture_output=True, check=True).stdout
    assert len(sig) == 64
    return sig


def entry_root(txs):
    h = bytes(32)
    for t in txs:
        h = b3("ZOLT entry chain v1", h + t)
    return h


def block_hash(iteration, parent, proposer, time, txs):
    material = struct.pack(">Q", iteration) + parent + struct.pack(">H", proposer) + \
        struct.pack(">Q", time) + entry_root(txs)
    return b3("ZOLT block v2", material)


def digest(chain, kind, iteration, data):
    return b3("ZOLT agreement message v2", chain + bytes([kind]) + struct.pack(">Q", iteration) + data)


def show(name, value: bytes):
    print(f"{name} {value.hex()}")


# RFC 8032 section 7.1, test 1 secret key.
SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
CHAIN = bytes([0x22]) * 32

# Block A: iteration 7, parent 0x11.., proposer 3, time 1700000000000, txs "hello", "", "world!".
A_TXS = [b"hello", b"", b"world!"]
A_PARENT = bytes([0x11]) * 32
show("entry_root_a", entry_root(A_TXS))
a_hash = block_hash(7, A_PARENT, 3, 1700000000000, A_TXS)
show("block_hash_a", a_hash)
# Block A with its first two transactions swapped.
show("block_hash_a_swapped", block_hash(7, A_PARENT, 3, 1700000000000, [b"", b"hello", b"world!"]))
# Block B: iteration 1, zero parent, proposer 1, time 1, no transactions; and with one empty tx.
show("block_hash_b", block_hash(1, bytes(32), 1, 1, []))
show("block_hash_b_one_empty_tx", block_hash(1, bytes(32), 1, 1, [b""]))

# Digests on CHAIN.
d_prop = digest(CHAIN, 0, 7, a_hash)
show("digest_proposal_a", d_prop)
d_vote = digest(CHAIN, 1, 7, a_hash)
show("digest_vote_a", d_vote)
show("digest_timeout_5", digest(CHAIN, 2, 5, bytes(32)))
show("digest_final_5", digest(CHAIN, 3, 5, bytes(32)))

# The proposal of block A signed with SEED, encoded.
sig_prop = ed25519_sign(SEED, d_prop)
enc = bytes([1]) + struct.pack(">Q", 7) + A_PARENT + struct.pack(">H", 3) + struct.pack(">Q", 1700000000000)
enc += struct.pack(">I", len(A_TXS))
for t in A_TXS:
    enc += struct.pack(">I", len(t)) + t
enc += sig_prop
show("proposal_a_encoded", enc)
# A vote by voter 2 for block A in iteration 7, signed with SEED, encoded.
sig_vote = ed25519_sign(SEED, d_vote)
show("vote_a_encoded", bytes([2]) + struct.pack(">H", 2) + struct.pack(">Q", 7) + a_hash + sig_vote)
# A final by voter 258 in iteration 5, signed with SEED, encoded.
sig_final = ed25519_sign(SEED, digest(CHAIN, 3, 5, bytes(32)))
show("final_5_encoded", bytes([4]) + struct.pack(">H", 258) + struct.pack(">Q", 5) + sig_final)

# Checkpoint on CHAIN at height 42 with roots 0xa1.., 0xa2.., 0xa3.., 0xa4.., voter 9.
roots = [bytes([0xa0 + i]) * 32 for i in range(1, 5)]
inner = b3("ZOLT checkpoint v1", CHAIN + struct.pack(">Q", 42) + b"".join(roots))
show("checkpoint_inner_42", inner)
cp_digest = b3("ZOLT checkpoint signature v1", inner)
show("checkpoint_digest_42", cp_digest)
cp_sig = ed25519_sign(SEED, cp_digest)
show("checkpoint_record_42", struct.pack(">H", 9) + struct.pack(">Q", 42) + b"".join(roots) + cp_sig)
