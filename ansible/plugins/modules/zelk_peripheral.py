#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: zelk_peripheral
short_description: Load a file or a picture into the peripheral on a KORVA Zelk device's channel
description:
  - Has each device store a peripheral file (LCD panel firmware, a ready-made
    picture) and load it into the peripheral on C(channel), with
    C(zelkctl pload --json); or converts a picture for the LCD panel and has the
    device load it, with C(zelkctl lcd --json).
  - A device counts as failed unless it reports a successful load; the task then
    fails, naming each failed device and why.
  - Not idempotent. A device cannot tell what its peripheral holds, so every run
    loads again and reports C(changed). Guard the task yourself (a C(when:) on a
    fact of your own) when it should run once.
  - In check mode the file is checked with C(--dry-run) and nothing is sent; the
    task reports C(changed) for every device it would load.
version_added: 1.0.0
author: KORVA Zelk Loader team
options:
  devices:
    description:
      - The devices' IPv4 addresses. An empty list (and no C(targets)) does nothing.
    type: list
    elements: str
  channel:
    description: The channel the peripheral is connected to.
    type: int
    required: true
    choices: [0, 1, 2, 3]
  file:
    description:
      - A peripheral file on the site PC (C(.4XE), C(.S37), a C(.GCI) picture...),
        loaded as it is. Give C(file) or C(picture).
    type: path
  picture:
    description:
      - A picture on the site PC, converted for the LCD panel and loaded as
        C(logo.gci).
    type: path
  model:
    description: Only with C(picture). The LCD panel model.
    type: str
    choices: [small, large]
  mode:
    description: Only with C(picture). How the picture is placed on the panel.
    type: str
    choices: [as-is, fit-proportional, fit-fully]
  centred:
    description: Only with C(picture). Centre the picture in the padded area.
    type: bool
  lr:
    description: Only with C(picture). Left and right padding in panel pixels (0 to 50).
    type: int
  tb:
    description: Only with C(picture). Top and bottom padding in panel pixels (0 to 50).
    type: int
  report:
    description:
      - The hand-over report on the site PC, written by every real run; its
        extension (C(.csv), C(.json), C(.html)) chooses the format.
    type: path
  retries:
    description:
      - Try a device again, up to this many times (0 to 10), when its connection
        failed or dropped; never once it was asked to load its peripheral.
    type: int
extends_documentation_fragment:
  - korva.zelk.zelkctl
  - korva.zelk.zelkctl.batch
attributes:
  check_mode:
    support: full
    description: Checks the file with C(--dry-run); sends nothing.
  diff_mode:
    support: none
notes:
  - Needs device firmware 3.8.0 or later.
seealso:
  - module: korva.zelk.zelk_firmware
'''

EXAMPLES = r'''
- name: LCD panel firmware into the panel on channel 1
  korva.zelk.zelk_peripheral:
    devices: [192.168.10.21]
    file: /srv/firmware/KORVA50.4XE
    channel: 1

- name: The site's logo on the large panel on channel 0, once
  korva.zelk.zelk_peripheral:
    targets: /srv/site/zelk-targets.txt
    picture: /srv/site/logo.png
    channel: 0
    mode: fit-proportional
    centred: true
  when: not (logo_loaded | default(false))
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
      description: Whether the device was (or would be) changed.
      type: bool
    code:
      description: For a failed device, zelkctl's stable error code.
      type: str
      returned: when result is failed
      sample: peripheral-failed
    error:
      description: For a failed device, what happened.
      type: str
      returned: when result is failed
changed_devices:
  description: The addresses of the devices that were (or would be) changed.
  returned: always
  type: list
  elements: str
report:
  description: The hand-over report's path on the site PC.
  returned: when report is given and not in check mode
  type: str
plans:
  description: In check mode, what each device would be sent (zelkctl's plan).
  returned: in check mode
  type: dict
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.korva.zelk.plugins.module_utils.zelkctl import (
    BATCH_ARGS, COMMON_ARGS, no_devices_given, run_device_command)

PICTURE_OPTIONS = ('model', 'mode', 'centred', 'lr', 'tb')


def main():
    argument_spec = dict(
        channel=dict(type='int', required=True, choices=[0, 1, 2, 3]),
        file=dict(type='path'),
        picture=dict(type='path'),
        model=dict(type='str', choices=['small', 'large']),
        mode=dict(type='str', choices=['as-is', 'fit-proportional', 'fit-fully']),
        centred=dict(type='bool'),
        lr=dict(type='int'),
        tb=dict(type='int'),
    )
    argument_spec.update(BATCH_ARGS)
    argument_spec.update(COMMON_ARGS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           mutually_exclusive=[('file', 'picture')], required_one_of=[('file', 'picture')])
    p = module.params
    if p['file']:
        given = [o for o in PICTURE_OPTIONS if p[o] is not None]
        if given:
            module.fail_json(msg='{0}: only with picture (a file is loaded as it is)'.format(', '.join(given)))
    if no_devices_given(module):
        module.warn('no devices given: nothing to do')
        module.exit_json(changed=False, devices=[], changed_devices=[])

    if p['file']:
        args = ['pload', os.path.abspath(p['file'])]
    else:
        args = ['lcd', os.path.abspath(p['picture'])]
        if p['model']:
            args.append('--model=' + p['model'])
        if p['mode']:
            args.append('--mode=' + p['mode'])
        if p['centred']:
            args.append('--centred')
        for option in ('lr', 'tb'):
            if p[option] is not None:
                args.append('--{0}={1}'.format(option, p[option]))
    args.append('--channel={0}'.format(p['channel']))
    run_device_command(module, args, 'did not load the peripheral')


if __name__ == '__main__':
    main()
