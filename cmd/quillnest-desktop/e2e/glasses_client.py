#!/usr/bin/env python3
"""A scripted pair of smart glasses, through the gateway only.

Usage: glasses_client.py PORT TOKEN

Opens one gateway session with the glasses token a bootstrap gave, then
reads one JSON command a line from its input and answers each with one JSON
line on its output:

  {"op": "claim", "session": ID, "device": ID, "capabilities": [...]}
      claims the session; answers the claim's reply
  {"op": "speak", "session": ID, "generation": N, "utterance": ID,
   "pcm": PATH, "chunk_ms": 40}
      sends the raw 16 kHz mono 16-bit PCM file as numbered chunks of
      chunk_ms each (the last filled with silence) between speech_start
      and speech_end; answers the end's
      reply with "Chunks" (how many were sent) and "LastAck" (the last
      chunk's acknowledgement)
  {"op": "quit"}
      closes the session and ends

A failed call answers {"error": TEXT}; the script goes on with the next
command. Browser tests and benchmarks drive it as the glasses would be
driven by their wearer.
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import wire  # noqa: E402

BYTES_PER_MS = 16000 * 2 // 1000  # 16 kHz, one channel, 16 bits


async def speak(glass, cmd):
    session, gen, utt = cmd["session"], int(cmd["generation"]), cmd["utterance"]
    with open(cmd["pcm"], "rb") as f:
        pcm = f.read()
    step = BYTES_PER_MS * int(cmd.get("chunk_ms", 40))
    # A microphone gives whole frames: the last one is filled with silence.
    if len(pcm) % step:
        pcm += bytes(step - len(pcm) % step)
    await glass.call("glass_interact.speech_start",
                     {"SessionId": session, "Generation": gen, "UtteranceId": utt, "SampleRate": wire.I32(16000),
                      "Channels": wire.I32(1), "BitsPerSample": wire.I32(16)})
    ack, seq = None, 0
    for at in range(0, len(pcm), step):
        ack = await glass.call("glass_interact.speech_chunk",
                               {"SessionId": session, "Generation": gen, "UtteranceId": utt, "Sequence": seq,
                                "Pcm": pcm[at:at + step]})
        seq += 1
    # Recognition and the hand-over to the coordinator happen inside the
    # end call, which may take the recognizer's time.
    end = await glass.call("glass_interact.speech_end",
                           {"SessionId": session, "Generation": gen, "UtteranceId": utt}, limit=60)
    end["Chunks"] = seq
    end["LastAck"] = ack
    return end


async def main(port, token):
    glass = await harness.Client.open(port, token)
    loop = asyncio.get_running_loop()
    try:
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            cmd = json.loads(line)
            try:
                if cmd["op"] == "quit":
                    return
                if cmd["op"] == "claim":
                    out = await glass.call("glass_interact.session_claim",
                                           {"SessionId": cmd["session"], "DeviceId": cmd.get("device", ""),
                                            "Capabilities": cmd.get("capabilities", [])})
                elif cmd["op"] == "speak":
                    out = await speak(glass, cmd)
                else:
                    out = {"error": "unknown op %r" % cmd["op"]}
            except (harness.CallError, ConnectionError, asyncio.TimeoutError) as e:
                out = {"error": str(e) or type(e).__name__}
            sys.stdout.write(json.dumps(out, default=repr) + "\n")
            sys.stdout.flush()
    finally:
        await glass.close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
