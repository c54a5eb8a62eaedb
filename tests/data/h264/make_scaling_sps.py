#!/usr/bin/python3
"""Writes SPS units with explicit scaling lists, which x264 never puts in an
SPS (it signals its matrices in the PPS). Checked with:
  ffmpeg -i NAME.h264 -c copy -bsf:v trace_headers -f null -
after wrapping the unit as Annex B (00 00 00 01 + unit) in NAME.h264."""
import sys


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits += [(v >> (n - 1 - i)) & 1 for i in range(n)]

    def ue(self, v):
        v += 1
        n = v.bit_length()
        self.u(n - 1, 0)
        self.u(n, v)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)

    def rbsp(self):
        b = self.bits + [1]  # rbsp_stop_one_bit
        b += [0] * (-len(b) % 8)
        return bytes(int(''.join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))


def escape(rbsp):
    out, zeros = bytearray(), 0
    for x in rbsp:
        if zeros >= 2 and x <= 3:
            out.append(3)
            zeros = 0
        out.append(x)
        zeros = zeros + 1 if x == 0 else 0
    return bytes(out)


def scaling_list(w, values):
    last = 8
    for v in values:
        w.se(((v - last + 128) % 256) - 128)
        last = v


def sps(profile, chroma, lists):
    w = Bits()
    w.u(8, profile)
    w.u(8, 0)
    w.u(8, 40)  # level 4.0
    w.ue(3)  # seq_parameter_set_id
    w.ue(chroma)
    if chroma == 3:
        w.u(1, 0)
    w.ue(0)
    w.ue(0)
    w.u(1, 0)
    w.u(1, 1)  # seq_scaling_matrix_present_flag
    for i in range(8 if chroma != 3 else 12):
        vals = lists.get(i)
        w.u(1, vals is not None)
        if vals is not None:
            if vals == 'default':
                w.se(-8)  # nextScale 0: use the default list
            else:
                scaling_list(w, vals)
    w.ue(0)  # log2_max_frame_num_minus4
    w.ue(1)  # pic_order_cnt_type 1
    w.u(1, 0)
    w.se(-2)
    w.se(1)
    w.ue(3)
    for x in (1, -1, 2):
        w.se(x)
    w.ue(4)  # max_num_ref_frames
    w.u(1, 0)
    w.ue(119)  # 1920 wide
    w.ue(67)  # 1088 high
    w.u(1, 1)
    w.u(1, 1)
    w.u(1, 1)  # frame_cropping_flag
    for x in (0, 0, 0, 4 if chroma == 1 else 8):
        w.ue(x)
    w.u(1, 1)  # vui_parameters_present_flag
    w.u(1, 1); w.u(8, 255); w.u(16, 4); w.u(16, 3)  # extended SAR 4:3
    w.u(1, 1); w.u(1, 0)  # overscan
    w.u(1, 1); w.u(3, 5); w.u(1, 0); w.u(1, 1); w.u(8, 1); w.u(8, 1); w.u(8, 1)
    w.u(1, 1); w.ue(0); w.ue(0)  # chroma_loc
    w.u(1, 1); w.u(32, 1001); w.u(32, 60000); w.u(1, 1)  # timing
    w.u(1, 0); w.u(1, 0); w.u(1, 0); w.u(1, 0)  # no HRD, no pic_struct, no restriction
    return bytes([0x67]) + escape(w.rbsp())


flat = lambda n, base: [base + (i * 7) % 50 for i in range(n)]
out = {
    'high-scaling.sps': sps(100, 1, {0: flat(16, 10), 2: 'default', 6: flat(64, 12), 7: 'default'}),
    'high444-scaling.sps': sps(244, 3, {1: flat(16, 20), 6: 'default', 9: flat(64, 30), 11: flat(64, 5)}),
}
for name, data in out.items():
    open(name, 'wb').write(data)
    open(name[:-4] + '.h264', 'wb').write(b'\0\0\0\1' + data) if '--annexb' in sys.argv else None
