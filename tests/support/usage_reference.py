#!/usr/bin/env python3
"""Reference token sums over a projects folder, for the usage cross-check.

Reads every *.jsonl below PROJECTS (names starting with "." skipped) with the standard JSON
reader and counts each model response once: the key is message.id with requestId (a line
lacking either counts by itself); the copy with the larger token total wins, a main-line copy
over a side-chain one of the same size; the response's day is that of its first line in the
file, in UTC+9. Prints one JSON object of totals and sums per day, model and project.
"""
import datetime as dt
import json
import os
import sys

ROOT = sys.argv[1]
KST = dt.timezone(dt.timedelta(hours=9))


def day_of(ts):
    try:
        t = dt.datetime.strptime(ts[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=dt.timezone.utc)
        return t.astimezone(KST).strftime("%Y-%m-%d")
    except ValueError:
        return ts[:10]


def model_key(m):
    m = (m or "").lower()
    for k in ("opus", "sonnet", "haiku"):
        if k in m:
            return k
    return "other"


def count(u, k):
    v = u.get(k)
    return v if isinstance(v, int) and v > 0 else 0


best = {}          # key -> (total, is_main, day, project, session, model, side, counts)
messages = tools = naive = 0
days_seen = set()  # days of any message, listed even without tokens
for dirpath, dirnames, filenames in os.walk(ROOT):
    dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
    for name in sorted(filenames):
        if not name.endswith(".jsonl") or name.startswith("."):
            continue
        path = os.path.join(dirpath, name)
        parts = os.path.relpath(path, ROOT).split(os.sep)
        project = parts[0]
        session = parts[1][:-6] if parts[1].endswith(".jsonl") else parts[1]
        in_file = {}
        with open(path, "rb") as fh:
            for offset, raw in enumerate(fh):
                line = raw.decode("utf-8", "ignore").strip()
                if not line:
                    continue
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(rec, dict):
                    continue
                ts = rec.get("timestamp")
                day = day_of(ts) if isinstance(ts, str) and ts else None
                kind = rec.get("type")
                if kind in ("user", "assistant") and day:
                    messages += 1
                    days_seen.add(day)
                if kind != "assistant":
                    continue
                msg = rec.get("message")
                msg = msg if isinstance(msg, dict) else {}
                content = msg.get("content")
                if day and isinstance(content, list):
                    tools += sum(1 for b in content if isinstance(b, dict) and b.get("type") == "tool_use")
                u = msg.get("usage")
                if not isinstance(u, dict) or not day:
                    continue
                c = [count(u, k) for k in ("input_tokens", "output_tokens", "cache_read_input_tokens",
                                           "cache_creation_input_tokens")]
                naive += sum(c)
                mid, rid = msg.get("id"), rec.get("requestId")
                key = (mid, rid) if isinstance(mid, str) and mid and isinstance(rid, str) and rid else (path, offset)
                side = rec.get("isSidechain") is True
                copy = (sum(c), not side, day, project, session, model_key(msg.get("model")), side, c)
                old = in_file.get(key)
                if old is None:
                    in_file[key] = copy
                elif (copy[0], copy[1]) > (old[0], old[1]):
                    in_file[key] = copy[:2] + (old[2],) + copy[3:]
        for key, copy in in_file.items():
            old = best.get(key)
            if old is None or (copy[0], copy[1]) > (old[0], old[1]) or \
                    ((copy[0], copy[1]) == (old[0], old[1]) and
                     (copy[2], copy[3] + "\n" + copy[4]) < (old[2], old[3] + "\n" + old[4])):
                best[key] = copy

out = {"tokens": 0, "input": 0, "output": 0, "main": 0, "side": 0, "messages": messages, "tool_calls": tools,
       "naive_tokens": naive, "by_day": {}, "by_model": {}, "by_project": {}}
sessions = {}
for total, _main, day, project, session, model, side, c in best.values():
    out["tokens"] += total
    out["input"] += c[0]
    out["output"] += c[1]
    out["side" if side else "main"] += total
    out["by_day"][day] = out["by_day"].get(day, 0) + total
    out["by_model"][model] = out["by_model"].get(model, 0) + total
    out["by_project"][project] = out["by_project"].get(project, 0) + total
    sessions[(project, session)] = sessions.get((project, session), 0) + total
for day in days_seen:
    out["by_day"].setdefault(day, 0)
out["sessions"] = sum(1 for t in sessions.values() if t)
out["by_project"] = {k: v for k, v in out["by_project"].items() if v}
print(json.dumps(out))
