// A doughnut chart that updates in place, so a refresh neither flickers nor
// restarts its animation.
import { ArcElement, Chart, DoughnutController, Legend, Tooltip } from "chart.js";
import { useEffect, useRef } from "preact/hooks";

// Writes a figure and its caption in the hole of the ring.
const centerText = {
  id: "tvCenter",
  afterDraw(chart: Chart) {
    const c = (chart as unknown as { $tvCenter?: { value: string; caption: string } }).$tvCenter;
    if (!c) return;
    const { ctx, chartArea } = chart;
    const x = (chartArea.left + chartArea.right) / 2;
    const y = (chartArea.top + chartArea.bottom) / 2;
    const style = getComputedStyle(chart.canvas);
    ctx.save();
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillStyle = style.getPropertyValue("--bs-body-color") || "#212529";
    ctx.font = `600 1.6rem ${style.fontFamily}`;
    ctx.fillText(c.value, x, y - 9);
    ctx.fillStyle = style.getPropertyValue("--bs-secondary-color") || "#6c757d";
    ctx.font = `0.8rem ${style.fontFamily}`;
    ctx.fillText(c.caption, x, y + 15);
    ctx.restore();
  },
};

Chart.register(DoughnutController, ArcElement, Tooltip, Legend, centerText);

export interface Slice {
  label: string;
  value: number;
  color: string;
}

interface Props {
  title: string;
  slices: Slice[];
  /** The figure in the middle of the ring, with its caption. */
  center: string;
  centerCaption: string;
}

export function DoughnutCard({ title, slices, center, centerCaption }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const chart = useRef<Chart<"doughnut"> | null>(null);
  const total = slices.reduce((a, s) => a + s.value, 0);

  useEffect(() => {
    if (!canvas.current) return;
    chart.current = new Chart(canvas.current, {
      type: "doughnut",
      data: { labels: [], datasets: [{ data: [], backgroundColor: [], borderWidth: 2 }] },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        cutout: "68%",
        animation: { duration: 300 },
        plugins: {
          legend: { position: "bottom", labels: { boxWidth: 12, boxHeight: 12, padding: 12, font: { size: 13 } } },
          tooltip: {
            callbacks: {
              label: (ctx) => {
                const data = ctx.dataset.data as number[];
                const sum = data.reduce((a, b) => a + b, 0);
                const v = data[ctx.dataIndex];
                const pct = sum ? Math.round((v / sum) * 100) : 0;
                return ` ${v.toLocaleString("en-US")} (${pct} %)`;
              },
            },
          },
        },
      },
    });
    return () => {
      chart.current?.destroy();
      chart.current = null;
    };
  }, []);

  useEffect(() => {
    const c = chart.current;
    if (!c) return;
    c.data.labels = slices.map((s) => `${s.label}: ${s.value.toLocaleString("en-US")}`);
    const ds = c.data.datasets[0];
    // An empty ring is drawn as one grey slice.
    ds.data = total ? slices.map((s) => s.value) : [1];
    ds.backgroundColor = total ? slices.map((s) => s.color) : ["#dee2e6"];
    if (!total) c.data.labels = ["No data"];
    (c as unknown as { $tvCenter: { value: string; caption: string } }).$tvCenter = { value: center, caption: centerCaption };
    c.update();
  }, [JSON.stringify(slices), center, centerCaption]);

  const summary = slices.map((s) => `${s.label}: ${s.value}`).join(", ");
  return (
    <div class="card shadow-sm h-100 tv-chart-card">
      <div class="card-body">
        <h2 class="h6 card-title text-center mb-2">{title}</h2>
        <div class="tv-chart-box position-relative">
          <canvas ref={canvas} role="img" aria-label={`${title}: ${summary}`} />
        </div>
      </div>
    </div>
  );
}
