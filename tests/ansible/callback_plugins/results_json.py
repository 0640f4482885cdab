# A stdout callback for the tests: the run as one JSON document at its end,
# {"plays": [{"play": NAME, "tasks": [{"task": {"name"}, "hosts": {HOST: RESULT}}]}],
#  "stats": {HOST: {"ok", "changed", "failures", "unreachable", "skipped", "ignored"}}}
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = '''
name: results_json
type: stdout
short_description: The run's task results as one JSON document (korva.zelk tests)
description:
  - Collects every task's result per host and prints them, with the stats, as JSON.
'''

import json

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'stdout'
    CALLBACK_NAME = 'results_json'

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.plays = []

    def v2_playbook_on_play_start(self, play):
        self.plays.append(dict(play=play.get_name(), tasks=[]))

    def v2_playbook_on_task_start(self, task, is_conditional):
        self.plays[-1]['tasks'].append(dict(task=dict(name=task.get_name()), hosts={}))

    def _record(self, result, **flags):
        entry = dict(result._result)
        entry.update(flags)
        self.plays[-1]['tasks'][-1]['hosts'][result._host.get_name()] = entry

    def v2_runner_on_ok(self, result):
        self._record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, failed=True, ignored=ignore_errors)

    def v2_runner_on_skipped(self, result):
        self._record(result, skipped=True)

    def v2_runner_on_unreachable(self, result):
        self._record(result, unreachable=True)

    def v2_playbook_on_stats(self, stats):
        hosts = {}
        for host in sorted(stats.processed):
            hosts[host] = stats.summarize(host)
        self._display.display(json.dumps(dict(plays=self.plays, stats=hosts), default=str, sort_keys=True))
