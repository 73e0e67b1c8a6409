"""A member index left half-way through moving to its grown table, with no command touching it
afterwards, finishes the move while the server is idle: the old table's memory is given back."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402


class IdleDrain(harness.ServerTestCase):

    def fields(self, key):
        reply = self.r.execute_command("SKELDA.MEMORY", key)
        return {reply[i]: reply[i + 1] for i in range(0, len(reply), 2)}

    # (label, add members through a client or a transaction)
    def families(self):
        return [
            ("set", lambda c, k, ms: c.sadd(k, *ms)),
            ("sorted set", lambda c, k, ms: c.zadd(k, {m: i for i, m in enumerate(ms)})),
        ]

    # Adds the members and reads the key's memory fields in one transaction, so that the server
    # has no idle moment between the two.
    def add_and_read(self, add, key, members):
        t = self.r.pipeline(transaction=True)
        add(t, key, members)
        t.execute_command("SKELDA.MEMORY", key)
        reply = t.execute()[1]
        return {reply[i]: reply[i + 1] for i in range(0, len(reply), 2)}

    def test_an_index_left_draining_is_drained_when_idle(self):
        for label, add in self.families():
            with self.subTest(label):
                key = "idle:" + label
                self.r.delete(key)
                # Batches small enough that the batch after a growth leaves the old table draining.
                fresh = 0
                capacity = 0
                while True:
                    f = self.add_and_read(add, key, ["m%d" % (fresh + i) for i in range(50)])
                    fresh += 50
                    grown = int(f["member_index_capacity"])
                    if capacity >= 4096 and grown != capacity:
                        break
                    capacity = grown
                # One table of `grown` slots: a control byte and a 4-byte id per slot, 16 mirrored.
                one_table = 5 * grown + 16
                self.assertGreater(int(f["member_index_allocated_bytes"]), one_table,
                                   "the growth did not leave the old table draining")
                deadline = time.monotonic() + 5
                while int(self.fields(key)["member_index_allocated_bytes"]) != one_table:
                    self.assertLess(time.monotonic(), deadline, "the old table was never drained")
                    time.sleep(0.05)
                self.assertEqual(self.r.execute_command("SCARD" if label == "set" else "ZCARD", key), fresh)
                self.r.delete(key)


if __name__ == "__main__":
    unittest.main()
