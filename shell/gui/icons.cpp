/*
 * Draws every icon in code with QPainter, so none is loaded from a file. The program and tray
 * icons share one picture: three discs joined in a triangle on a rounded square, with every
 * coordinate a fraction of the pixel size so that any size scales the same. Sizes renders that
 * picture at seven pixel sizes into one QIcon, and Qt picks the nearest one for each use. Tree
 * nodes use a 12-pixel dot instead: filled for a live link, or ringed for offline.
 */
#include "shell/gui/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace lumo::gui {
namespace {

const QColor kBlue(0x1f, 0x6f, 0xc5);
const QColor kGreen(0x2e, 0xa0, 0x43);
const QColor kAmber(0xe0, 0x9a, 0x1a);
const QColor kGrey(0x9a, 0xa0, 0xa6);

// Three nodes joined in a triangle on a rounded square: the virtual LAN.
// `nodes` colours the nodes (green: connected, grey: not).
QPixmap Network(int size, const QColor& background, const QColor& nodes) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    // The square is inset 4% on each side with a corner radius of 20%; at size 32 it spans 1.28 to
    // 30.72 with a radius of 6.4.
    p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.2, s * 0.2);
    const QPointF a(s * 0.5, s * 0.26), b(s * 0.26, s * 0.70), c(s * 0.74, s * 0.70);
    p.setPen(QPen(Qt::white, s * 0.07, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(a, b);
    p.drawLine(b, c);
    p.drawLine(c, a);
    p.setPen(QPen(Qt::white, s * 0.04));
    p.setBrush(nodes);
    // The discs are drawn after the lines, so they cover the line ends and the white pen rings
    // each disc.
    for (const QPointF& centre : {a, b, c}) p.drawEllipse(centre, s * 0.13, s * 0.13);
    return pixmap;
}

QIcon Sizes(const QColor& background, const QColor& nodes) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128}) icon.addPixmap(Network(size, background, nodes));
    return icon;
}

// With `ring` the dot is white with a 4-pixel centre in the colour; without it, the whole dot is
// the colour. The edge is always the colour darkened.
QPixmap Dot(const QColor& colour, bool ring) {
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour.darker(140), 1));
    p.setBrush(ring ? QColor(Qt::white) : colour);
    p.drawEllipse(QRectF(1.5, 1.5, 9, 9));
    if (ring) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QRectF(4, 4, 4, 4));
    }
    return pixmap;
}

}  // namespace

QPixmap AppPixmap(int size) { return Network(size, kBlue, kGreen); }

QIcon AppIcon() { return Sizes(kBlue, kGreen); }

// While not connected, the background and the nodes are both grey, the nodes a lighter grey.
QIcon TrayIcon(bool connected) { return connected ? Sizes(kBlue, kGreen) : Sizes(kGrey, kGrey.lighter(130)); }

QIcon NodeIcon(shell::NodeImage image) {
    switch (image) {
        case shell::NodeImage::kDirect:
            return QIcon(Dot(kGreen, false));
        case shell::NodeImage::kOther:
            return QIcon(Dot(kAmber, false));
        case shell::NodeImage::kOffline:
            break;
    }
    // Offline, and any value the switch does not list, falls through to the ringed grey dot.
    return QIcon(Dot(kGrey, true));
}

}  // namespace lumo::gui
