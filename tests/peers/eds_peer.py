#!/usr/bin/env python3
"""A fake event-dispatch service for the tests, in the process of the fake services of
security_peer.py (same port, recorded calls, scripted faults, reset).

  POST /eds/?cls=soap    the event-dispatch service: named channels, a queue of posted
                         texts per channel, listeners subscribed to channels

Operations: DelayEvent, PostEvents, ProcessEvents, ReadEvents, RegisterEventChannel,
RegisterEventListener, UnRegisterEventListener. A PostEvents to a channel nobody registered
is accepted (the channel comes into being); a ReadEvents by a listener that is not registered
is a fault.

Control (JSON, same port; see security_peer.py for /calls, /reset and /script):

  GET  /eds/channels     {channel: [posted texts, oldest first]} and the listeners
                         ({"channels": ..., "listeners": {name: [channels]}})

Standard library only.
"""

import itertools
import sys
import time

import security_peer
from security_peer import Fault, Service, as_int, as_list

MAX_QUEUED = 10000


class EventDispatchService(Service):
    name = "eds"
    OPERATIONS = (
        "DelayEvent",
        "PostEvents",
        "ProcessEvents",
        "ReadEvents",
        "RegisterEventChannel",
        "RegisterEventListener",
        "UnRegisterEventListener",
    )

    def reset(self):
        self.channels = {}  # channel -> [message]
        self.listeners = {}  # listener -> [channel]
        self.ids = itertools.count(1)

    def operation(self, name):
        return getattr(self, "op_" + name) if name in self.OPERATIONS else None

    def queue(self, channel):
        return self.channels.setdefault(channel, [])

    def find(self, message_id):
        for channel, messages in self.channels.items():
            for m in messages:
                if m["ID"] == message_id:
                    return channel, m
        return None, None

    # --- the operations

    def op_DelayEvent(self, args):
        _, message = self.find(args.get("MessageId", ""))
        if message is None:
            raise Fault("Unknown message")
        message["DelayTime"] = as_int(args.get("DelayTime"))
        return []

    def op_PostEvents(self, args):
        channel = args.get("ChannelName", "")
        if not channel:
            raise Fault("Channel name is empty")
        queue = self.queue(channel)
        now = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
        for text in as_list(args.get("Events")):
            if len(queue) >= MAX_QUEUED:
                del queue[0]
            queue.append({"ID": str(next(self.ids)), "QueueID": channel, "Channel": channel, "ChannelID": channel,
                          "Content": text if isinstance(text, str) else "", "SentTime": now,
                          "DelayTime": as_int(args.get("DelayTime"))})
        return []

    def op_ProcessEvents(self, args):
        done = set(as_list(args.get("MessageIds")))
        for messages in self.channels.values():
            messages[:] = [m for m in messages if m["ID"] not in done]
        return []

    def op_ReadEvents(self, args):
        listener = args.get("ListenerName", "")
        if listener not in self.listeners:
            raise Fault("Unknown listener")
        count = max(0, as_int(args.get("MessageCount")))
        out = []
        for channel in self.listeners[listener]:
            out.extend(self.channels.get(channel, []))
        return [("Messages", out[:count])]

    def op_RegisterEventChannel(self, args):
        channel = args.get("ChannelName", "")
        if not channel:
            raise Fault("Channel name is empty")
        self.queue(channel)
        return []

    def op_RegisterEventListener(self, args):
        channels = self.listeners.setdefault(args.get("ListenerName", ""), [])
        for c in as_list(args.get("ChannelNames")):
            if c not in channels:
                channels.append(c)
        return []

    def op_UnRegisterEventListener(self, args):
        channels = self.listeners.get(args.get("ListenerName", ""), [])
        gone = set(as_list(args.get("ChannelNames")))
        channels[:] = [c for c in channels if c not in gone]
        return []

    # --- control

    def control(self, method, path, query, data):
        if path == "channels" and method == "GET":
            texts = {c: [m["Content"] for m in ms] for c, ms in self.channels.items()}
            return 200, {"channels": texts, "listeners": self.listeners}
        return None


def install():
    """Adds the event-dispatch service to the fake services of this process."""
    service = EventDispatchService()
    security_peer.SERVICES[service.name] = service


def main():
    install()
    return security_peer.main()


if __name__ == "__main__":
    sys.exit(main())
