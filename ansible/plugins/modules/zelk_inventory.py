#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: zelk_inventory
short_description: Find the KORVA Zelk devices of a site and return them as facts
description:
  - Runs C(zelkctl inventory --json) on the site PC and returns every device with
    its address, MAC address, name, product code, firmware version and serial
    number, as read over the device's channel.
  - Without C(devices) and C(targets), a discovery search finds the devices, on
    every adapter of the site PC or by sending to the C(search_to) addresses.
  - The search's warnings (two devices with one address or one MAC, devices of
    other products) become module warnings, and are returned in C(zelk_warnings).
  - Reads only; no device is changed, so the task never reports C(changed).
version_added: 1.0.0
author: KORVA Zelk Loader team
options:
  devices:
    description:
      - The devices' IPv4 addresses.
      - An empty list (and no C(targets)) reads nothing; leave C(devices) out to
        search instead.
    type: list
    elements: str
  targets:
    description:
      - A targets file on the site PC, one address a line, or the JSON that
        C(zelkctl inventory --json) or C(zelkctl discover --json) writes.
    type: path
  search_to:
    description:
      - Search by sending to these addresses instead of every adapter's broadcast
        address, for example the site network's broadcast address.
      - Only when neither C(devices) nor C(targets) is given.
    type: list
    elements: str
  all_products:
    description:
      - Also list the devices of other products that answer the search.
    type: bool
    default: false
  allow_missing:
    description:
      - When a device given does not answer, warn instead of failing. Its entry
        then has C(ok=false), C(code) and C(error).
    type: bool
    default: false
  parallel:
    description: Devices read at the same time (zelkctl's default is 32).
    type: int
  job_timeout:
    description: Give up on a device that takes longer than this many seconds.
    type: int
extends_documentation_fragment:
  - korva.zelk.zelkctl
attributes:
  check_mode:
    support: full
    description: Reads only, in check mode as in a real run.
  diff_mode:
    support: none
notes:
  - Needs zelkctl, of the KORVA Zelk Loader, on the site PC, and that PC on the
    devices' network.
seealso:
  - module: korva.zelk.zelk_firmware
'''

EXAMPLES = r'''
- name: Find every Zelk on the site network
  korva.zelk.zelk_inventory:
    search_to:
      - 192.168.10.255

- name: Read the devices of the site's targets file, tolerating one that is off
  korva.zelk.zelk_inventory:
    targets: /srv/site/zelk-targets.txt
    allow_missing: true
  register: site

- name: Show the firmware of each
  ansible.builtin.debug:
    msg: "{{ item.address }} {{ item.name }}: {{ item.firmware }}"
  loop: "{{ zelk_devices }}"
'''

RETURN = r'''
ansible_facts:
  description: The devices as facts.
  returned: success
  type: complex
  contains:
    zelk_devices:
      description: One entry a device, in address order; the same as C(devices).
      type: list
      elements: dict
devices:
  description: One entry a device, in the numerical order of the addresses.
  returned: success
  type: list
  elements: dict
  contains:
    address:
      description: The device's IPv4 address.
      type: str
      sample: 192.168.10.21
    mac:
      description: Its Ethernet MAC address.
      type: str
      sample: 00-1B-5A-00-00-01
    name:
      description: Its name.
      type: str
      sample: Boiler room
    product:
      description: Its product code.
      type: str
      sample: QXTRPMLV0815
    firmware:
      description: Its firmware version.
      type: str
      sample: 3.8.0
    serial:
      description: Its serial number.
      type: str
      sample: "00:10:00:01"
    ok:
      description: Whether the device answered.
      type: bool
    code:
      description: When it did not answer, the stable error code.
      type: str
      returned: when ok is false
      sample: connect-refused
    error:
      description: When it did not answer, the error in full.
      type: str
      returned: when ok is false
zelk_warnings:
  description: The search's and the inventory's warnings.
  returned: always
  type: list
  elements: dict
  contains:
    code:
      description: >-
        A stable name: duplicate-address, duplicate-mac, other-product,
        other-product-left-out, bad-address, search-incomplete, no-devices.
      type: str
    text:
      description: The warning, for people.
      type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.korva.zelk.plugins.module_utils.zelkctl import (
    COMMON_ARGS, address_key, failure_line, no_devices_given, read_inventory)


def main():
    argument_spec = dict(
        devices=dict(type='list', elements='str'),
        targets=dict(type='path'),
        search_to=dict(type='list', elements='str'),
        all_products=dict(type='bool', default=False),
        allow_missing=dict(type='bool', default=False),
        parallel=dict(type='int'),
        job_timeout=dict(type='int'),
    )
    argument_spec.update(COMMON_ARGS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params

    searching = p['devices'] is None and not p['targets']
    if not searching and (p['search_to'] or p['all_products']):
        module.fail_json(msg='search_to and all_products belong to the discovery search, which is made only '
                             'when neither devices nor targets is given')
    if no_devices_given(module):
        module.exit_json(changed=False, devices=[], zelk_warnings=[], ansible_facts=dict(zelk_devices=[]))

    rows, warnings = read_inventory(module, devices=p['devices'], targets=p['targets'], search_to=p['search_to'],
                                    all_products=p['all_products'], parallel=p['parallel'],
                                    job_timeout=p['job_timeout'])
    rows.sort(key=lambda r: address_key(r['address']))
    for w in warnings:
        module.warn('{0} ({1})'.format(w['text'], w['code']))

    missing = [r for r in rows if not r['ok']]
    if missing:
        text = '{0} of {1} devices did not answer: {2}'.format(len(missing), len(rows),
                                                               '; '.join(failure_line(r) for r in missing))
        if not p['allow_missing']:
            module.fail_json(msg=text, devices=rows, zelk_warnings=warnings)
        module.warn(text)
    module.exit_json(changed=False, devices=rows, zelk_warnings=warnings, ansible_facts=dict(zelk_devices=rows))


if __name__ == '__main__':
    main()
