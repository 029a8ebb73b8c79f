import { DatabaseCard } from '../components/DatabaseCard';
import { PageFrame } from '../components/ui/Card';

export default function HomePage() {
  return (
    <PageFrame title="Welcome to Pelko">
      <p className="text-muted-foreground">Record meetings, transcribe them on this computer and review what the model drafts.</p>
      <DatabaseCard />
    </PageFrame>
  );
}
