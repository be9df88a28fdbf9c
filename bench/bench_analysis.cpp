// Times the message analysis on large input: plain text of a 1 MB HTML
// newsletter and tracker removal on a page with 1,000 images (target: well
// under 50 ms each), with the other analysis functions for scale. The
// reference is one QString::indexOf scan over the same input, so the ratio
// says how many plain scans each function costs.

#include "Analysis/Detection.h"

#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Velk;

namespace {

struct Figures {
    double p50 = 0;
    double p95 = 0;
    int runs = 0;
};

// One warm-up call, then 30 runs or as many as fit in about 5 seconds (at least 3).
Figures measure(const std::function<void()> &body)
{
    // The untimed first call keeps one-off costs of the first run, outside the loop's clock, out
    // of the figures.
    body();
    std::vector<double> ms;
    QElapsedTimer total;
    total.start();
    // Runs stop at 30 samples, and never stop before 3; between those, they go on only while the
    // total stays under 5,000 ms. A body of 2 s thus stops after 3 runs (6 s), and one of 100 ms
    // stops at 30 runs (3 s).
    while (ms.size() < 30 && (ms.size() < 3 || total.elapsed() < 5000)) {
        QElapsedTimer t;
        t.start();
        body();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    // Nearest rank on the sorted times: the index is q·(n−1) rounded, clamped to the last one.
    // With n = 30, p95 takes index round(27.55) = 28 and p50 takes index round(14.5) = 15.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), int(ms.size())};
}

// The ratio is this p50 over the reference's p50, or 0 when the reference measured 0. A target of
// 0 prints no verdict, and a given target is checked against p95.
void report(const char *name, const Figures &f, const Figures &reference, double target = 0)
{
    std::printf("  %-40s p50 %8.2f ms   p95 %8.2f ms  (n=%d)  %6.1fx one scan", name, f.p50, f.p95, f.runs,
                reference.p50 > 0 ? f.p50 / reference.p50 : 0.0);
    if (target > 0)
        std::printf("  target %.0f ms %s", target, f.p95 <= target ? "\u2713" : "\u2717");
    std::printf("\n");
    std::fflush(stdout);
}

// A marketing newsletter: nested tables, inline styles, entities, tracked
// links and images, a little non-Latin text, repeated up to about 1 MB.
QString newsletter(qsizetype bytes)
{
    const QString head = uR"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Weekly deals</title>
<style>td{font-family:Arial,sans-serif}.btn{background:#3478F6;color:#fff}</style></head><body>
<table width="100%" cellpadding="0" cellspacing="0" role="presentation">)"_qs;
    const QString block = uR"(<tr><td align="center" style="padding:12px 24px;border-width:0">
<table width="600"><tr><td><h2 style="margin:0">Autumn sale &ndash; up to 40&nbsp;% off</h2>
<p style="font-size:14px;line-height:20px">Hello Ann, our &ldquo;bestsellers&rdquo; are back in stock.
Free shipping on orders over &euro;50 &amp; returns within 30 days&hellip; Grüße aus Zürich — 秋のセール。</p>
<a href="https://click.example.com/ls/click?upn=abc123&amp;utm_source=newsletter&amp;utm_medium=email">
<img src="https://cdn.example.com/img/product-1234.jpg" width="280" height="180" alt="Product" style="display:block"></a>
<div class="btn"><a href="https://shop.example.com/p/1234?utm_campaign=autumn">Shop now</a></div>
<!-- spacer --><br><br></td></tr></table></td></tr>
)"_qs;
    QString html = head;
    // Size is counted in UTF-8 bytes, not QChars, since the block holds multi-byte characters. The
    // result reaches at least `bytes` and overshoots by less than one block.
    while (html.toUtf8().size() < bytes)
        html += block;
    // One 1×1 image from a separate host closes the letter, after the repeated blocks.
    html += u"<img src=\"https://abc.list-manage.com/track/open.php?u=1\" width=\"1\" height=\"1\"></table></body></html>"_qs;
    return html;
}

QString imagePage(int images)
{
    QString html = u"<html><body><table>"_qs;
    for (int i = 0; i < images; ++i) {
        // Every tenth image, i = 0, 10, …, 990, is a 1×1 image from one host, 100 in all. The
        // other 900 are table rows with 120-wide pictures.
        if (i % 10 == 0)
            html += u"<img src=\"https://t.example.net/wf/open?upn=%1\" width=\"1\" height=\"1\" border=\"0\">"_qs.arg(i);
        else
            html += u"<tr><td><img src=\"https://cdn.example.com/pictures/%1.png\" width=\"120\" alt=\"item %1\" "
                    "style=\"display:block;max-width:100%\"></td><td>Item %1 &mdash; description</td></tr>"_qs.arg(i);
    }
    return html + u"</table></body></html>"_qs;
}

} // namespace

int main()
{
    // 1 << 20 is 1,048,576 bytes.
    const QString letter = newsletter(1 << 20);
    const QString page = imagePage(1000);
    // Computed once, outside any timing, as the input for the functions that take plain text.
    const QString text = Detection::plainText(letter);
    std::printf("bench_analysis: newsletter %lld bytes of UTF-8, image page %lld characters, 1,000 images\n",
                static_cast<long long>(letter.toUtf8().size()), static_cast<long long>(page.size()));

    // Each result is added into a volatile so the compiler cannot drop the timed call as unused.
    volatile qsizetype sink = 0;
    // Neither input contains U+0001, so each scan reads the whole string and returns −1.
    const Figures scanLetter = measure([&] { sink = sink + letter.indexOf(u'\x01'); });
    const Figures scanPage = measure([&] { sink = sink + page.indexOf(u'\x01'); });
    // Reported against itself, so its ratio is 1.0.
    report("reference: one scan of the newsletter", scanLetter, scanLetter);
    report("plainText(newsletter)", measure([&] { sink = sink + Detection::plainText(letter).size(); }), scanLetter,
           50);
    // The image page has its own reference scan, since it is a different and shorter input than
    // the newsletter.
    report("strippingTrackers(1,000 images)",
           measure([&] { sink = sink + Detection::strippingTrackers(page).removed; }), scanPage, 50);
    report("strippingTrackers(newsletter)",
           measure([&] { sink = sink + Detection::strippingTrackers(letter).removed; }), scanLetter);
    report("hasRemoteImages(newsletter)", measure([&] { sink = sink + Detection::hasRemoteImages(letter); }),
           scanLetter);
    report("snippet(newsletter text)", measure([&] { sink = sink + Detection::snippet(text, 180).size(); }),
           scanLetter);
    report("signInCode(newsletter text)",
           measure([&] { sink = sink + Detection::signInCode(u"Your code"_qs, text).size(); }), scanLetter);
    report("asksQuestion(newsletter text)", measure([&] { sink = sink + Detection::asksQuestion(text); }),
           scanLetter);
    report("strippingQuotes(newsletter text)",
           measure([&] { sink = sink + Detection::strippingQuotes(text).size(); }), scanLetter);
    const QUrl link(u"https://shop.example.com/p/1234?utm_source=a&id=7&fbclid=x&utm_medium=b#top"_qs);
    // Each run makes 1,000 calls, so its times and its ratio to one newsletter scan are for 1,000
    // links.
    report("cleanedLink", measure([&] {
               for (int i = 0; i < 1000; ++i)
                   sink = sink + Detection::cleanedLink(link).toString().size();
           }),
           scanLetter);
    std::printf("  (cleanedLink: 1,000 links per run)\n");
    return 0;
}
