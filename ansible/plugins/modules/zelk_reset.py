#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: zelk_reset
short_description: Reset KORVA Zelk devices to their factory defaults
description:
  - Asks each device to return ALL of its settings to their factory defaults
    (its IP address goes back to DHCP, the Xi Extended Address and the device name
    are cleared), with C(zelkctl reset --yes --json).
  - Refused unless C(confirm) is C(true), in check mode too.
  - Never idempotent. A reset device cannot be told from one that was never set
    up, so every run resets again and reports C(changed). After the reset a
    device is usually no longer at its address.
  - In check mode nothing is sent (C(--dry-run)); the task reports C(changed) for
    every device it would reset.
version_added: 1.0.0
author: KORVA Zelk Loader team
options:
  devices:
    description:
      - The devices' IPv4 addresses. An empty list (and no C(targets)) does nothing.
    type: list
    elements: str
  confirm:
    description:
      - Must be C(true), because the reset cannot be undone.
    type: bool
    default: false
  report:
    description:
      - The hand-over report on the site PC, written by every real run; its
        extension (C(.csv), C(.json), C(.html)) chooses the format.
    type: path
  retries:
    description:
      - Try a device again, up to this many times (0 to 10), when its connection
        failed or dropped.
    type: int
extends_documentation_fragment:
  - korva.zelk.zelkctl
  - korva.zelk.zelkctl.batch
attributes:
  check_mode:
    support: full
    description: Sends nothing (C(--dry-run)).
  diff_mode:
    support: none
seealso:
  - module: korva.zelk.zelk_inventory
'''

EXAMPLES = r'''
- name: Return a replaced device to its factory defaults
  korva.zelk.zelk_reset:
    devices: [192.168.10.23]
    confirm: true
'''

RETURN = r'''
devices:
  description: One entry a device, in address order.
  returned: always
  type: list
  elements: dict
  contains:
    address:
      description: The device's IPv4 address.
      type: str
    result:
      description: C(ok), C(failed); in check mode C(would-run).
      type: str
    changed:
      description: Whether the device was (or would be) reset.
      type: bool
    code:
      description: For a failed device, zelkctl's stable error code.
      type: str
      returned: when result is failed
    error:
      description: For a failed device, what happened.
      type: str
      returned: when result is failed
changed_devices:
  description: The addresses of the devices that were (or would be) reset.
  returned: always
  type: list
  elements: str
report:
  description: The hand-over report's path on the site PC.
  returned: when report is given and not in check mode
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.korva.zelk.plugins.module_utils.zelkctl import (
    BATCH_ARGS, COMMON_ARGS, no_devices_given, run_device_command)


def main():
    argument_spec = dict(confirm=dict(type='bool', default=False))
    argument_spec.update(BATCH_ARGS)
    argument_spec.update(COMMON_ARGS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params
    if not p['confirm']:
        module.fail_json(msg='refused: a factory reset clears every setting of the devices (their IP address goes '
                             'back to DHCP) and cannot be undone; set confirm: true to reset them')
    if no_devices_given(module):
        module.warn('no devices given: nothing to do')
        module.exit_json(changed=False, devices=[], changed_devices=[])
    run_device_command(module, ['reset', '--yes'], 'were not reset')


if __name__ == '__main__':
    main()
